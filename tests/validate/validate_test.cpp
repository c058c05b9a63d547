/*
 * Checks that Struct reports the first broken rule of a record as a single message, and that
 * FieldName produces the field name used in such messages. The record types below each hold their
 * rules in a static schema, built on the first call and shared afterwards. The tests fill a
 * record, pass it to firstError and compare the text, where an empty string means the record
 * passed.
 */
#include "validate/validate.h"

#include <gtest/gtest.h>

namespace quarn::validate {
namespace {

struct Login {
  std::string Email;
  std::string Password;
  static const Schema<Login>& ValidationSchema() {
    static const auto s = Schema<Login>().Field("Email", &Login::Email, "required,email").Field("Password", &Login::Password, "required,min=8,max=64");
    return s;
  }
};

struct Verify {
  std::string OTP;
  static const Schema<Verify>& ValidationSchema() {
    static const auto s = Schema<Verify>().Field("OTP", &Verify::OTP, "required,len=6");
    return s;
  }
};

struct Listing {
  int64_t Limit = 0;
  std::string Role;
  std::optional<int64_t> ListenPort;
  std::optional<std::vector<std::string>> Tags;
  static const Schema<Listing>& ValidationSchema() {
    static const auto s = Schema<Listing>()
                              .Field("Limit", &Listing::Limit, "gte=1,lte=100")
                              .Field("Role", &Listing::Role, "omitempty,oneof=admin user")
                              .Field("ListenPort", &Listing::ListenPort, "omitempty,min=1,max=65535")
                              .Field("Tags", &Listing::Tags, "omitempty");
    return s;
  }
};

struct Outer {
  std::string Name;
  Login Inner;
  static const Schema<Outer>& ValidationSchema() {
    static const auto s = Schema<Outer>().Field("Name", &Outer::Name, "required").Field("Inner", &Outer::Inner, "required");
    return s;
  }
};

template <class T>
std::string firstError(const T& rec) {
  auto st = Struct(rec);
  return st ? "" : st.error().message;
}

TEST(Struct, FirstFailureMessages) {
  EXPECT_EQ(firstError(Login{"", ""}), "email: is required");
  EXPECT_EQ(firstError(Login{"not-an-address", "longenough"}), "email: must be a valid email");
  EXPECT_EQ(firstError(Login{"a@example.test", "1234567"}), "password: must be at least 8 character(s)");
  EXPECT_EQ(firstError(Login{"a@example.test", std::string(65, 'x')}), "password: must be at most 64 character(s)");
  // Each é takes two bytes in UTF-8, so this is 14 bytes long and a check that counted bytes would
  // let it past min=8.
  EXPECT_EQ(firstError(Login{"a@example.test", "ééééééé"}), "password: must be at least 8 character(s)");  // 7 code points
  EXPECT_EQ(firstError(Login{"a@example.test", "correct horse"}), "");
  EXPECT_EQ(firstError(Verify{"12345"}), "oTP: is invalid");
  EXPECT_EQ(firstError(Verify{"123456"}), "");
}

TEST(Struct, NumbersReferencesAndOneOf) {
  EXPECT_EQ(firstError(Listing{0, "", {}, {}}), "limit: must be >= 1");
  EXPECT_EQ(firstError(Listing{101, "", {}, {}}), "limit: must be <= 100");
  EXPECT_EQ(firstError(Listing{5, "owner", {}, {}}), "role: must be one of: admin user");
  // A port of 0 is still a present value, so omitempty does not skip it and min=1 fails; the
  // std::nullopt in the next case is skipped.
  EXPECT_EQ(firstError(Listing{5, "admin", 0, {}}), "listenPort: must be at least 1 character(s)");
  EXPECT_EQ(firstError(Listing{5, "user", std::nullopt, {}}), "");
  EXPECT_EQ(firstError(Listing{5, "user", 8080, std::vector<std::string>{}}), "");
}

TEST(Struct, DescendsIntoNestedRecords) {
  // The message names the inner field without its parent, and an Inner holding only empty strings
  // does not itself fail required.
  EXPECT_EQ(firstError(Outer{"x", Login{"", ""}}), "email: is required");
  // Name and the inner Email are both empty; Name comes first in the schema, so its message wins.
  EXPECT_EQ(firstError(Outer{"", Login{"", ""}}), "name: is required");
}

TEST(FieldName, LowersFirstByteOnly) {
  EXPECT_EQ(FieldName("NewPassword"), "newPassword");
  EXPECT_EQ(FieldName("HostID"), "hostID");
  EXPECT_EQ(FieldName("OTP"), "oTP");
}

}  // namespace
}  // namespace quarn::validate
