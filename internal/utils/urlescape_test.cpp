/*
 * Compares the escaper's output with literal texts, from ordinary ids to separators, control
 * characters and multi-byte text.
 */
#include "internal/utils/urlescape.h"

#include <gtest/gtest.h>

namespace sharesrv::utils {
namespace {

TEST(EscapeURLComponent, Table) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", ""},
      {"wx12ab-CD_9.x~", "wx12ab-CD_9.x~"},  // ordinary ids stay as they are
      {"a&from_userid=evil", "a%26from_userid%3Devil"},
      {"x?y#z/w", "x%3Fy%23z%2Fw"},
      {"50% off", "50%25%20off"},
      {"a+b", "a%2Bb"},
      {"\r\n", "%0D%0A"},
      {"广东", "%E5%B9%BF%E4%B8%9C"},
  };
  // Escaping works on bytes: the two Chinese characters take three UTF-8 bytes each and give six
  // escapes.
  for (const auto& c : cases) EXPECT_EQ(EscapeURLComponent(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace sharesrv::utils
