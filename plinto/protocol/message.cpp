#include "plinto/protocol/message.h"

#include "pkg/pbtext/text.h"

namespace plinto::protocol::detail {

// Texts and bytes are quoted as the protobuf runtime's text form does.
void AppendQuoted(std::string& out, std::string_view s) {
  sharesrv::pbtext::AppendQuoted(out, s);
}

}  // namespace plinto::protocol::detail
