/*
 * Checks codec::Encode and codec::Decode through Body::Of for protobuf messages, for types that
 * code themselves through SelfCoded, and for types that are neither. Success is judged by the
 * decoded value or the exact bytes, failure by a set error, whose full text is compared in one
 * case.
 */
#include "morvex/codec/proto/body.h"

#include <google/protobuf/wrappers.pb.h>
#include <gtest/gtest.h>

namespace morvex {
namespace {

// Neither a protobuf message nor SelfCoded, so both directions must fail.
struct Plain {
  int x = 0;
};

// Its encoded form is decimal text, 42 as "42", so the expected bytes show that Marshal ran.
class Counter final : public SelfCoded {
 public:
  errors::Result<std::string> Marshal() const override { return {std::to_string(n), {}}; }
  errors::Error Unmarshal(std::string_view data) override {
    n = std::stoi(std::string(data));
    return {};
  }
  void Reset() override { n = -1; }
  int n = 0;
};

TEST(BodyCodec, ProtobufRoundTrip) {
  google::protobuf::StringValue in;
  in.set_value("hello");
  auto [bytes, err] = codec::Encode(Body::Of(&std::as_const(in)));
  ASSERT_FALSE(err) << err.Text();
  google::protobuf::StringValue out;
  // The leftover value shows that decoding replaces what the target held.
  out.set_value("stale");
  ASSERT_FALSE(codec::Decode(bytes, Body::Of(&out)));
  EXPECT_EQ(out.value(), "hello");
  EXPECT_TRUE(codec::Decode("\x0a\x05", Body::Of(&out))) << "truncated bytes fail";
}

TEST(BodyCodec, InvalidUTF8InTextFieldsFailsBothWays) {
  google::protobuf::StringValue in;
  in.set_value("\xff\xfe");
  EXPECT_TRUE(codec::Encode(Body::Of(&in)).second);
  google::protobuf::StringValue out;
  EXPECT_TRUE(codec::Decode(std::string("\x0a\x02\xff\xfe", 4), Body::Of(&out)));
}

TEST(BodyCodec, OwnEncoderIsUsed) {
  Counter c;
  c.n = 42;
  auto [bytes, err] = codec::Encode(Body::Of(&c));
  ASSERT_FALSE(err);
  EXPECT_EQ(bytes, "42");
  Counter back;
  ASSERT_FALSE(codec::Decode("7", Body::Of(&back)));
  EXPECT_EQ(back.n, 7);
}

TEST(BodyCodec, AnythingElseFails) {
  Plain p;
  auto [bytes, err] = codec::Encode(Body::Of(&p));
  EXPECT_EQ(err.Text(),
            "morvex.codec: morvex::(anonymous namespace)::Plain is not a protobuf message");
  EXPECT_TRUE(codec::Decode("", Body::Of(&p)));
  // A null pointer must give an error even though its type is a message.
  EXPECT_TRUE(codec::Encode(Body::Of(static_cast<google::protobuf::StringValue*>(nullptr))).second);
  google::protobuf::StringValue ro;
  EXPECT_TRUE(codec::Decode("", Body::Of(&std::as_const(ro))))
      << "a read-only view cannot be filled";
}

}  // namespace
}  // namespace morvex
