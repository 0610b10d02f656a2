#pragma once
// Packing of prop bodies: optional zlib compression (kept only when
// shorter), byte substitution through PackMixTable and a running XOR mask,
// in that order; unpacking reverses them.
//
// Safe on any thread; the only shared state is the process-wide random
// source that draws the start mask.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "libs/errors/error.h"
#include "plinto/prop/frame.h"

namespace plinto::prop {

// Applies the header's flags to `body` in place and updates Len, Flag and
// Mask. A body already marked Filled is left as it is; an empty body is
// only marked. With compression the writer works at level 0, whose output
// is never shorter, so outgoing bodies are sent uncompressed.
void PackBody(std::string& body, MsgHeader& header);

// Reverses the packing of an incoming body whose header is marked Filled
// (others are returned as they came). Inflated output is capped at
// MaxInflatedSize.
errors::Error UnpackByHeader(MsgHeader& header, std::string& body);

// The zlib stream of `src` at compression level 0.
std::string ZlibCompress(std::string_view src);
// The inflated bytes of a zlib stream, at most `limit` of them; a stream
// that ends early fails with "unexpected EOF".
errors::Result<std::string> ZlibUnCompress(std::string_view src, size_t limit = MaxInflatedSize);

// Replaces the start-mask draw (tests build frames with a known mask); an
// empty function restores the random draw.
void SetMaskSourceForTest(std::function<uint8_t()> source);

}  // namespace plinto::prop
