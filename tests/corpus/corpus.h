#pragma once
// The labelled requests of the detection-quality harness: attacks from Debian's sqlmap and wfuzz
// data, benign requests from ordinary forms, JSON APIs, multilingual searches and Debian's own
// documentation (HTML and prose).
#include <cstddef>
#include <string>
#include <vector>

#include "domain/types.h"

namespace quarn::corpus {

struct LabelledRequest {
  std::string category;  // "sqlmap", "wfuzz SQL", ..., "form posts", ...
  bool attack = false;
  domain::IncomingRequest request;
};

// limit: at most this many requests per category (0: all).
std::vector<LabelledRequest> LoadCorpus(const std::string& sourceDir, size_t limit);

}  // namespace quarn::corpus
