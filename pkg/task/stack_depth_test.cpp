// The deepest calls a request makes fit a task's stack with margin: each
// runs here at its limit on a task with half the default stack. (A task that
// overflows its stack ends the process: see runtime_test.cpp.)

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <gtest/gtest.h>
#include <netdb.h>

#include <fmt/format.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "api/pb/api.pb.h"
#include "pkg/json/value.h"
#include "pkg/log/log.h"
#include "pkg/log/stack.h"
#include "pkg/log/testing.h"
#include "pkg/pbjson/json.h"
#include "pkg/pbwire/wire.h"
#include "pkg/task/sync.h"
#include "pkg/task/task.h"

namespace sharesrv::task {
namespace {

using namespace std::chrono_literals;
namespace pb = google::protobuf;

// Half the default stack of an optimised build.
constexpr size_t kHalfStack = 256 * 1024 / 2;
static_assert(kHalfStack * 2 <= kDefaultStackSize);
// Unoptimised builds (the sanitizer ones) have far larger frames: there
// JSON at its cap runs on their own, larger default.
constexpr size_t kJSONStack = kDefaultStackSize > 2 * kHalfStack ? kDefaultStackSize : kHalfStack;

// Runs `fn` on a task of a one-thread runtime whose tasks have `stack`
// bytes of stack, and waits for it. An overflow ends the test binary. The
// heavy tasks here may run long in a sanitizer build: no stall report joins
// the log lines a test counts.
void OnTask(const std::function<void()>& fn, size_t stack = kHalfStack) {
  Runtime rt({.threads = 1, .stack_size = stack, .stall_after = Clock::duration::zero()});
  Event done;
  rt.Spawn([&] {
    fn();
    done.Set();
  });
  ASSERT_TRUE(done.WaitUntil(Clock::now() + 60s)) << "the task did not finish";
  ASSERT_FALSE(rt.Shutdown(10s));
}

// A JSON document `depth` containers deep, objects and arrays in turn:
// {"a":[{"a":[ ... 1 ... ]}]}.
std::string NestedJSON(int depth) {
  std::string open, close;
  for (int i = 0; i < depth; ++i) {
    if (i % 2 == 0) {
      open += R"({"a":)";
      close += '}';
    } else {
      open += '[';
      close += ']';
    }
  }
  return open + "1" + std::string(close.rbegin(), close.rend());
}

TEST(TaskStackDepthTest, JSONAtItsNestingCap) {
  OnTask(
      [] {
        {
          auto [v, err] = json::Parse(NestedJSON(json::kMaxDepth));
          EXPECT_FALSE(err) << err.Text();
          int depth = 0;
          for (const json::Value* p = &v; p->kind != json::Value::Kind::kNumber; ++depth) {
            p = p->kind == json::Value::Kind::kObject ? &p->members.at(0).value : &p->items.at(0);
          }
          EXPECT_EQ(depth, json::kMaxDepth);
        }  // the nested value is freed on the task too
        auto [v, err] = json::Parse(NestedJSON(json::kMaxDepth + 1));
        EXPECT_EQ(err.Text(), "json: exceeded max depth");

        // A request body, bound into its message: the nesting sits under a key
        // the message does not know, which binding skips.
        const std::string at_cap =
            R"({"openid":"o1","deep":)" + NestedJSON(json::kMaxDepth - 1) + "}";
        ::pb::ArgShare arg;
        auto bind_err = pbjson::Unmarshal(at_cap, arg);
        EXPECT_FALSE(bind_err) << bind_err.Text();
        EXPECT_EQ(arg.openid(), "o1");
        const std::string past = R"({"openid":"o2","deep":)" + NestedJSON(json::kMaxDepth) + "}";
        ::pb::ArgShare refused;
        EXPECT_EQ(pbjson::Unmarshal(past, refused).Text(), "json: exceeded max depth");
        EXPECT_EQ(refused.openid(), "");
      },
      kJSONStack);
}

// protobuf's limit on nested messages when decoding.
constexpr int kProtoRecursionLimit = 100;

// A message type that nests: message Node { Node child = 1; string text = 2; }.
class NodeType {
 public:
  NodeType() {
    pb::FileDescriptorProto file;
    file.set_name("stackdepth/node.proto");
    file.set_package("stackdepth");
    file.set_syntax("proto3");
    auto* node = file.add_message_type();
    node->set_name("Node");
    auto* child = node->add_field();
    child->set_name("child");
    child->set_number(1);
    child->set_label(pb::FieldDescriptorProto::LABEL_OPTIONAL);
    child->set_type(pb::FieldDescriptorProto::TYPE_MESSAGE);
    child->set_type_name(".stackdepth.Node");
    auto* text = node->add_field();
    text->set_name("text");
    text->set_number(2);
    text->set_label(pb::FieldDescriptorProto::LABEL_OPTIONAL);
    text->set_type(pb::FieldDescriptorProto::TYPE_STRING);
    const pb::FileDescriptor* fd = pool_.BuildFile(file);
    desc_ = fd != nullptr ? fd->FindMessageTypeByName("Node") : nullptr;
  }
  bool ok() const { return desc_ != nullptr; }
  std::unique_ptr<pb::Message> New() {
    return std::unique_ptr<pb::Message>(factory_.GetPrototype(desc_)->New());
  }

  // The encoding of a Node with `children` nested children, the innermost
  // holding text "x", written by hand so that no encoder limits it.
  static std::string Encoded(int children) {
    std::string inner = "\x12\x01x";
    for (int i = 0; i < children; ++i) {
      std::string outer = "\x0a";
      for (size_t n = inner.size();; n >>= 7) {
        if (n < 0x80) {
          outer += static_cast<char>(n);
          break;
        }
        outer += static_cast<char>((n & 0x7f) | 0x80);
      }
      inner = outer + inner;
    }
    return inner;
  }

  // Children below `msg`.
  static int Depth(const pb::Message& msg) {
    const pb::FieldDescriptor* child = msg.GetDescriptor()->FindFieldByName("child");
    int depth = 0;
    for (const pb::Message* p = &msg; p->GetReflection()->HasField(*p, child); ++depth) {
      p = &p->GetReflection()->GetMessage(*p, child);
    }
    return depth;
  }

 private:
  pb::DescriptorPool pool_;
  pb::DynamicMessageFactory factory_{&pool_};
  const pb::Descriptor* desc_ = nullptr;
};

TEST(TaskStackDepthTest, ProtobufAtItsRecursionLimit) {
  NodeType type;
  ASSERT_TRUE(type.ok());
  const std::string at_limit = NodeType::Encoded(kProtoRecursionLimit);
  const std::string past = NodeType::Encoded(kProtoRecursionLimit + 1);
  OnTask([&] {
    auto msg = type.New();
    auto err = pbwire::Unmarshal(at_limit, *msg);
    EXPECT_FALSE(err) << err.Text();
    EXPECT_EQ(NodeType::Depth(*msg), kProtoRecursionLimit);
    // Encoding it and writing it as JSON recurse as deep.
    auto [bytes, merr] = pbwire::Marshal(*msg);
    EXPECT_FALSE(merr) << merr.Text();
    EXPECT_EQ(bytes, at_limit);
    std::string json = pbjson::Marshal(*msg);
    EXPECT_TRUE(json.ends_with(R"({"text":"x"})" + std::string(kProtoRecursionLimit, '}')))
        << json.substr(json.size() > 200 ? json.size() - 200 : 0);
    msg.reset();  // freed on the task too

    auto refused = type.New();
    EXPECT_TRUE(errors::Is(pbwire::Unmarshal(past, *refused), pbwire::ErrMalformed));
  });
}

// fmt's float formatting keeps its digits on the stack, the log encoder
// writes a deep message through the JSON writer, and a fatal entry's stack
// is read through libbacktrace: the heavy ends of logging.
TEST(TaskStackDepthTest, FmtAndTheLogEncoderWriteLargeDeepEntries) {
  NodeType type;
  ASSERT_TRUE(type.ok());
  auto deep = type.New();
  ASSERT_FALSE(pbwire::Unmarshal(NodeType::Encoded(kProtoRecursionLimit), *deep));
  log::ResetForTest();
  log::CaptureForTest capture;
  ASSERT_FALSE(log::Init("", "debug"));

  const std::string big(256 * 1024, 'b');
  std::vector<int64_t> many(10'000, -1234567890123);
  std::string formatted, stack;
  OnTask([&] {
    formatted = fmt::format("{:.1000f}|{:>5000}|{:e}|{}", 1e300, "w", 1e-300, many.size());
    log::Infof("formatted {:.1000f} {}", 1e300, big);
    log::Infow("deep entry", "msg", pbjson::AsJSON(*deep), "big", big, "many", many);
    stack = log::CaptureStack();
  });
  log::Sync();
  auto lines = capture.Lines();
  log::ResetForTest();

  // The integer digits of 1e300 as the C library writes them; fmt caps the
  // fraction digits it writes, so only their form is checked.
  char fixed[1400];
  ASSERT_GT(std::snprintf(fixed, sizeof(fixed), "%.1000f", 1e300), 301);
  const std::string integer(fixed, 302);  // 301 digits and the point
  ASSERT_TRUE(formatted.starts_with(integer)) << formatted.substr(0, 400);
  const std::string rest = formatted.substr(integer.size());
  const std::string tail = "|" + std::string(4999, ' ') + "w|1.000000e-300|10000";
  ASSERT_TRUE(rest.ends_with(tail));
  const std::string fraction = rest.substr(0, rest.size() - tail.size());
  EXPECT_GT(fraction.size(), 300u);
  EXPECT_EQ(fraction.find_first_not_of('0'), std::string::npos);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(big), std::string::npos);
  EXPECT_NE(lines[1].find(R"({"text":"x"})" + std::string(kProtoRecursionLimit, '}')),
            std::string::npos);
  EXPECT_NE(lines[1].find(big), std::string::npos);
  EXPECT_NE(lines[1].find("-1234567890123]"), std::string::npos);
  EXPECT_NE(stack.find("TaskStackDepthTest"), std::string::npos) << stack;
}

TEST(TaskStackDepthTest, ResolvingLocalhost) {
  int gai = -1;
  std::vector<int> families;
  OnTask([&] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    gai = getaddrinfo("localhost", "80", &hints, &res);
    for (addrinfo* p = res; p != nullptr; p = p->ai_next) families.push_back(p->ai_family);
    if (res) freeaddrinfo(res);
  });
  ASSERT_EQ(gai, 0) << gai_strerror(gai);
  EXPECT_FALSE(families.empty());
}

}  // namespace
}  // namespace sharesrv::task
