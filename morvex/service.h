#pragma once
// The dispatch table of a service: one entry per method, made from a member
// function pointer, which fixes the argument and reply types. A method has
// the form
//
//   errors::Error Method(const morvex::Context& ctx, const Arg& arg, Reply* reply);
//
// Arg and Reply are protobuf messages or SelfCoded records; an empty Reply
// type (a struct without fields) sends no body. A Reply type that the codec
// cannot carry still compiles: the call then answers with the codec's error.
//
//   server->Register(&svc, {morvex::Method("GetData", &ShareServer::GetData),
//                           morvex::Method("Report", &ShareServer::Report)});

#include <functional>
#include <string>
#include <type_traits>

#include "libs/errors/error.h"
#include "morvex/codec/proto/body.h"
#include "morvex/context.h"

namespace morvex {

// What one invocation produced, for the server to answer with.
struct Invocation {
  enum Stage { kOK, kDecode, kMethod, kEncode } stage = kOK;
  errors::Error err;
  std::string body;  // encoded reply when stage is kOK
};

// Decodes the argument, runs the method, encodes the reply unless
// `encode_reply` is false.
using Invoker = std::function<Invocation(void* receiver, const Context& ctx, std::string_view body,
                                         bool encode_reply)>;

template <typename S>
struct MethodEntry {
  std::string name;
  Invoker invoke;
  bool dummy_reply = false;
};

template <typename S, typename Arg, typename Reply>
MethodEntry<S> Method(std::string name,
                      errors::Error (S::*fn)(const Context&, const Arg&, Reply*)) {
  static_assert(std::is_default_constructible_v<Arg> && std::is_default_constructible_v<Reply>);
  constexpr bool dummy = std::is_empty_v<Reply>;
  Invoker invoke = [fn](void* receiver, const Context& ctx, std::string_view body,
                        bool encode_reply) {
    Invocation out;
    Arg arg{};
    if (auto err = codec::Decode(body, Body::Of(&arg))) {
      out.stage = Invocation::kDecode;
      out.err = err;
      return out;
    }
    Reply reply{};
    if (auto err = (static_cast<S*>(receiver)->*fn)(ctx, arg, &reply)) {
      out.stage = Invocation::kMethod;
      out.err = err;
      return out;
    }
    if constexpr (!dummy) {
      if (encode_reply) {
        auto [bytes, err] = codec::Encode(Body::Of(&std::as_const(reply)));
        if (err) {
          out.stage = Invocation::kEncode;
          out.err = err;
          return out;
        }
        out.body = std::move(bytes);
      }
    }
    return out;
  };
  return MethodEntry<S>{std::move(name), std::move(invoke), dummy};
}

}  // namespace morvex
