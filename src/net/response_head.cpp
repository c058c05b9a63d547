/*
 * Builds the head of an HTTP/1 response as an ordered list of name and value views, then writes it
 * out as bytes. Reset() starts an answer, Insert() and Set() take its fields, KeepAlive(),
 * Chunked() and ContentLength() settle the framing fields, and AppendTo() prints the result.
 * Values composed here live in connection_, transferEncoding_ and length_, and the list holds
 * views into them. A method that rewrites such storage also replaces the field that pointed there.
 */
#include "net/response_head.h"

#include <charconv>
#include <ostream>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/http/status.hpp>

#include "common/byte_set.h"
#include "common/unicode.h"

namespace quarn::net {
namespace {

namespace http = boost::beast::http;

bool isAny(std::string_view token, std::string_view a, std::string_view b) {
  return common::EqualFoldASCII(token, a) || (!b.empty() && common::EqualFoldASCII(token, b));
}

// The tokens of a list without the ones named, joined by ", ".
void filterTokens(std::string& out, std::string_view list, std::string_view a, std::string_view b) {
  for (auto t : http::token_list{list}) {
    std::string_view token(t.data(), t.size());
    if (isAny(token, a, b)) continue;
    if (!out.empty()) out += ", ";
    out += token;
  }
}

bool hasToken(std::string_view list, std::string_view name) {
  for (auto t : http::token_list{list})
    if (common::EqualFoldASCII(std::string_view(t.data(), t.size()), name)) return true;
  return false;
}

}  // namespace

void ResponseHead::Reset(int status, int version) {
  // AppendTo() prints exactly three digits, so a status outside 100 to 999, such as 0 or 1000,
  // becomes 500 here.
  status_ = status >= 100 && status <= 999 ? status : 500;
  version_ = version;
  fields_.clear();
}

void ResponseHead::Insert(std::string_view name, std::string_view value) {
  // The search runs from the back to land behind the last field of that name, which keeps repeated
  // fields in the order given: A, B, C plus another A gives A, A, B, C.
  for (size_t i = fields_.size(); i-- > 0;) {
    if (common::EqualFoldASCII(fields_[i].name, name)) {
      fields_.insert(fields_.begin() + static_cast<std::ptrdiff_t>(i) + 1, field{name, value});
      return;
    }
  }
  fields_.push_back(field{name, value});
}

void ResponseHead::erase(std::string_view name) {
  size_t kept = 0;
  for (size_t i = 0; i < fields_.size(); ++i)
    if (!common::EqualFoldASCII(fields_[i].name, name)) fields_[kept++] = fields_[i];
  fields_.resize(kept);
}

void ResponseHead::Set(std::string_view name, std::string_view value) {
  erase(name);
  fields_.push_back(field{name, value});
}

const ResponseHead::field* ResponseHead::find(std::string_view name) const {
  for (const auto& f : fields_)
    if (common::EqualFoldASCII(f.name, name)) return &f;
  return nullptr;
}

bool ResponseHead::Has(std::string_view name) const { return find(name) != nullptr; }

void ResponseHead::KeepAlive(bool keep) {
  const field* f = find("Connection");
  std::string_view value = f ? f->value : std::string_view();
  std::string v;
  // HTTP/1.0 closes by default and 1.1 stays open, so only a departure from the default is spelled
  // out. On 1.1 with keep false, "Upgrade, keep-alive" becomes "Upgrade, close"; with keep true, a
  // lone "close" leaves nothing and the field is dropped.
  if (version_ < 11) {
    if (keep) {
      filterTokens(v, value, "close", {});
      if (v.empty()) v = "keep-alive";
      else if (!hasToken(value, "keep-alive")) v += ", keep-alive";
    } else {
      filterTokens(v, value, "close", "keep-alive");
    }
  } else {
    if (keep) {
      filterTokens(v, value, "close", "keep-alive");
    } else {
      filterTokens(v, value, "keep-alive", {});
      if (v.empty()) v = "close";
      else if (!hasToken(value, "close")) v += ", close";
    }
  }
  if (v.empty()) {
    erase("Connection");
    return;
  }
  // Only now is the storage replaced: value may be a view into connection_ from an earlier call,
  // and it was read up to this point.
  connection_ = std::move(v);
  Set("Connection", connection_);
}

void ResponseHead::Chunked() {
  const field* f = find("Transfer-Encoding");
  if (!f) {
    Set("Transfer-Encoding", "chunked");
  } else {
    std::string_view last;
    // Only the last coding counts: "gzip" becomes "gzip, chunked", while "gzip, chunked" stays as
    // it is.
    for (auto t : http::token_list{f->value}) last = std::string_view(t.data(), t.size());
    if (!common::EqualFoldASCII(last, "chunked")) {
      std::string v(f->value);
      v += ", chunked";
      transferEncoding_ = std::move(v);
      Set("Transfer-Encoding", transferEncoding_);
    }
  }
  erase("Content-Length");
}

void ResponseHead::ContentLength(size_t n) {
  // A 64-bit size_t has at most 20 digits, so the 24 bytes are enough and the conversion cannot
  // fail.
  auto [end, ec] = std::to_chars(length_, length_ + sizeof length_, n);
  (void)ec;
  Set("Content-Length", std::string_view(length_, static_cast<size_t>(end - length_)));
  // chunked leaves the end of Transfer-Encoding; the field goes when nothing else is left
  const field* f = find("Transfer-Encoding");
  if (!f) return;
  std::vector<std::string_view> tokens;
  // The tokens are views into the field's value, possibly into transferEncoding_ itself, so the
  // new text is built in v before that string is assigned.
  for (auto t : http::token_list{f->value}) tokens.emplace_back(t.data(), t.size());
  if (!tokens.empty() && common::EqualFoldASCII(tokens.back(), "chunked")) tokens.pop_back();
  std::string v;
  for (auto t : tokens) {
    if (!v.empty()) v += ", ";
    v += t;
  }
  if (v.empty()) {
    erase("Transfer-Encoding");
    return;
  }
  transferEncoding_ = std::move(v);
  Set("Transfer-Encoding", transferEncoding_);
}

void ResponseHead::AppendTo(std::string& out) const {
  char line[13] = {'H', 'T', 'T', 'P', '/', '1', '.', '1', ' ', '0', '0', '0', ' '};
  line[5] = static_cast<char>('0' + version_ / 10);
  line[7] = static_cast<char>('0' + version_ % 10);
  line[9] = static_cast<char>('0' + status_ / 100);
  line[10] = static_cast<char>('0' + status_ / 10 % 10);
  line[11] = static_cast<char>('0' + status_ % 10);
  out.append(line, sizeof line);
  auto reason = http::obsolete_reason(static_cast<http::status>(status_));
  out.append(reason.data(), reason.size());
  out += "\r\n";
  for (const auto& f : fields_) {
    if (f.name.empty() || !common::kHTTPTokenBytes.AllIn(f.name)) continue;
    out += f.name;
    out += ": ";
    size_t at = out.size();
    out += f.value;
    // Scanning starts at the value just appended, so the line ends written for earlier fields are
    // left alone.
    for (size_t i = at; i < out.size(); ++i)
      if (out[i] == '\r' || out[i] == '\n') out[i] = ' ';
    out += "\r\n";
  }
  out += "\r\n";
}

}  // namespace quarn::net
