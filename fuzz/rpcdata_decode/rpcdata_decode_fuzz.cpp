// Platform replies are decoded from RPC bodies sent by other services. The
// first byte picks one of the 17 messages; a message that decodes must
// encode again to exactly Size() bytes and decode back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <tuple>

#include "plinto/protocol/rpcdata.h"

namespace {

namespace pp = plinto::protocol;

template <class M>
void Check(std::string_view in) {
  M m;
  if (m.Unmarshal(in)) return;
  auto [out, err] = m.Marshal();
  if (err || out.size() != m.Size()) __builtin_trap();
  M again;
  if (again.Unmarshal(out)) __builtin_trap();
  auto [out2, err2] = again.Marshal();
  if (out2 != out) __builtin_trap();
  (void)m.String();
}

using All =
    std::tuple<pp::FromHall, pp::ToHall, pp::ToHallReply, pp::ReplyCommon, pp::ArgSmsCaptcha,
               pp::ArgKafka, pp::ArgPromotionUpdateData, pp::ArgSLS, pp::ArgWhereUser,
               pp::ReplyWhereUser, pp::ArgCmdMsg, pp::ArgAddUserRelation, pp::ArgGetProp,
               pp::ReplyGetProp, pp::ArgOpData, pp::ReplyOpData, pp::DataValue>;

template <size_t... I>
void Dispatch(size_t which, std::string_view in, std::index_sequence<I...>) {
  ((which == I ? Check<std::tuple_element_t<I, All>>(in) : void()), ...);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  Dispatch(data[0] % std::tuple_size_v<All>, in,
           std::make_index_sequence<std::tuple_size_v<All>>{});
  return 0;
}
