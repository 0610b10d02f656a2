#pragma once
// Typed readers of one HTTP request: query, form and header values with
// their decimal and float forms, the body, and JSON binding. A thin wrapper
// made per request over the routing framework's context; the handlers use
// GetRequestBody, the rest serves any route that needs it.
//
//   ctx::context c{&webctx};
//   auto [n, err] = c.QueryInt("page");     // ErrKeyNotFound when absent
//   int64_t size = c.QueryIntDefault("size", 20);

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "libs/errors/error.h"
#include "pkg/web/context.h"

namespace sharesrv::ctx {

// "can not find specified key": the value asked for is absent or empty.
extern const errors::Error errKeyNotFound;

struct context {
  web::Context* C;

  // The whole body. Bodies are read completely before any handler runs, so
  // reading it never fails and it can be read again.
  std::string GetRequestBody() const;
  // The body, and binding it with the must-bind form (400 at once on error).
  errors::Result<std::string> BindJSON(const web::Binder& bind) const;

  std::string Query(std::string_view key) const;
  errors::Result<int64_t> QueryInt(std::string_view key) const;
  int64_t QueryIntDefault(std::string_view key, int64_t defVal) const;
  errors::Result<double> QueryFloat(std::string_view key) const;
  // Every value of key; when none and key does not end in "[]", every value
  // of key + "[]".
  std::vector<std::string> QueryArray(std::string_view key) const;
  // The values of QueryArray that are decimal integers; ErrKeyNotFound when
  // there are no values at all.
  errors::Result<std::vector<int64_t>> QueryIntArray(std::string_view key) const;

  std::string PostForm(std::string_view key) const;
  errors::Result<int64_t> PostFormInt(std::string_view key) const;
  errors::Result<double> PostFormFloat(std::string_view key) const;
  std::vector<std::string> PostFormArray(std::string_view key) const;
  // One integer per value, 0 for one that does not parse.
  errors::Result<std::vector<int64_t>> PostFormIntArray(std::string_view key) const;
  // As PostFormIntArray, as unsigned (a negative value wraps around).
  errors::Result<std::vector<uint64_t>> PostFormUintArray(std::string_view key) const;

  std::string GetHeader(std::string_view key) const;
  errors::Result<int64_t> GetHeaderInt(std::string_view key) const;
  std::string GetClientIP() const;
};

// Decimal integer with an optional sign, the whole text; an error naming the
// text otherwise (also when out of range).
errors::Result<int64_t> ParseInt(std::string_view s);
// A 64-bit float, the whole text.
errors::Result<double> ParseFloat(std::string_view s);

}  // namespace sharesrv::ctx
