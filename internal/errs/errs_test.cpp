/*
 * Pins the catalogue of named errors and the two functions that turn an error into a reply's code
 * and text. The expected table is compared with the catalogue entry by entry. The other tests then
 * pass in errors that are empty, equal to a catalogue value, alike only in text, or wrapped,
 * because the code depends on identity while the text does not.
 */
#include "internal/errs/errs.h"

#include <gtest/gtest.h>

#include <set>

namespace sharesrv::errs {
namespace {

// Written out by hand instead of expanded from the include, so a changed name, code, message or
// position fails here until this table is changed too.
struct Want {
  std::string_view name;
  int32_t code;
  std::string_view msg;
};

// The whole catalogue, byte for byte and in order of making.
const Want kWant[] = {
    {"Success", 0, "ok"},
    {"ErrUserNotMch", 402, "please find the administrator to bind the merchant for user"},
    {"ErrAuthorized", 401, "unauthorized request"},
    {"Unknown", 100000, "unknown errs"},
    {"System", 100001, "system errs"},
    {"Server", 100002, "server disable"},
    {"Media", 100004, "unsupported media types"},
    {"ParamInvalid", 100005, "invalid parameters, please refer to the document"},
    {"Busy", 100006, "system busy"},
    {"TimeOut", 100007, "time out"},
    {"MissParam", 100008, "missing required parameters, please refer to the document"},
    {"BadMsg", 100009, "bad message"},
    {"RemoteSvr", 100010, "some errors occurred in the remote service"},
    {"RPC", 100011, "rpc failed"},
    {"FileExists", 100012, "the file already exists"},
    {"ShareLimit", 2000001, "the maximum number of share has been reached today"},
    {"UnknownFuncTag", 2000002, "unknown func tag"},
    {"PlatformDisabled", 2000003, "this func tag have been disabled on the platform"},
    {"ChannelDisabled", 2000008, "this func tag have been disabled on the channel"},
    {"NoAction", 2000004, "no action"},
    {"NoShareContent", 2000005, "no content to share"},
    {"NoResolveImg", 3000005, "can't get resolve image for the share content"},
    {"NoWxAPPID", 2000006, "no suitable Wechat app id available"},
    {"NoDomain", 2000007, "no domain available"},
    {"ShareTimeout", 3000001, "share time out"},
    {"NoAD", 3000002, "noad"},
    {"ShareReject", 3000003, "reject"},
    {"ShareFailed", 3000004, "failed"},
    {"CloseAD", 3000006, "closead"},
    {"MerchantNotFound", 4000001, "the merchant not found"},
    {"NoPermission", 5000001, "have no permission"},
    {"FuncLimit", 5000002, "user func already limit "},
    {"AlreadyDeliver", 5000003, "this request isrepeat,already deliver"},
    {"NoAward", 5000004, "no award"},
    {"OpDataFail", 5000005, "opdata fail"},
};

TEST(Catalogue, NamesCodesAndMessagesInOrder) {
  auto cat = Catalogue();
  // Stops the test on a different size, since the loop uses one index for both tables.
  ASSERT_EQ(cat.size(), std::size(kWant));
  std::set<const void*> nodes;
  for (size_t i = 0; i < cat.size(); ++i) {
    SCOPED_TRACE(kWant[i].name);
    EXPECT_EQ(cat[i].name, kWant[i].name);
    EXPECT_EQ(cat[i].code, kWant[i].code);
    // The lookup answers the first entry with an equal value, so a value listed twice under
    // different codes would fail at its second place.
    EXPECT_EQ(ErrCode(*cat[i].value), kWant[i].code);
    EXPECT_EQ(Error(*cat[i].value), kWant[i].msg);
    nodes.insert(cat[i].value);
  }
  // A set keeps equal pointers once, so two entries sharing one value would make it smaller than
  // the catalogue.
  EXPECT_EQ(nodes.size(), cat.size());
}

TEST(ErrCode, Table) {
  struct Case {
    const char* what;
    errors::Error err;
    int32_t code;
    std::string text;
  };
  // The empty error and Success give the same reply by different ways: the first returns early,
  // the second is found in the catalogue. A new error with the text "no action" gets 100000, since
  // only identity counts.
  const Case cases[] = {
      {"no error", errors::Error{}, 0, "ok"},
      {"Success", Success, 0, "ok"},
      {"same text, other identity", errors::New("no action"), 100000, "no action"},
      {"wrapped catalogue value", errors::Wrap(NoDomain, "select domain"), 100000,
       "select domain: no domain available"},
      {"ChannelDisabled out of line", ChannelDisabled, 2000008,
       "this func tag have been disabled on the channel"},
      {"NoResolveImg out of line", NoResolveImg, 3000005,
       "can't get resolve image for the share content"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ErrCode(c.err), c.code);
    EXPECT_EQ(Error(c.err), c.text);
  }
}

// ErrCode does not unwrap, so the doubly wrapped error itself would give 100000. Taking the cause
// first brings back the catalogue value, its code and its bare text.
TEST(ErrCode, UnwrappedCauseFindsTheCatalogue) {
  auto err = errors::Wrap(errors::Wrap(NoDomain, "inner"), "outer");
  auto cause = errors::Cause(err);
  EXPECT_EQ(cause, NoDomain);
  EXPECT_EQ(ErrCode(cause), 2000007);
  EXPECT_EQ(Error(cause), "no domain available");
}

// Success is a value, not the absence of one: a caller that tests `if (err)`
// on it takes the failure branch.
TEST(Success, IsANonEmptyErrorValue) {
  EXPECT_TRUE(static_cast<bool>(Success));
  EXPECT_FALSE(Success.IsNil());
  // ErrCode gives 0 for both, so only a comparison of the errors themselves tells them apart.
  EXPECT_NE(Success, errors::Error{});
}

}  // namespace
}  // namespace sharesrv::errs
