// The tag stripper and the CSS string scan over growing inputs: the time per
// byte must stay flat as the input grows (a re-scan per escape or per tag
// would make it grow with the input).
#include <benchmark/benchmark.h>

#include <string>

#include "libs/utils/html_escape.h"
#include "libs/utils/html_strip.h"
#include "libs/utils/html_transition.h"

namespace {

void BM_StripTagSoup(benchmark::State& state) {
  std::string soup;
  while (soup.size() < static_cast<size_t>(state.range(0))) {
    soup += "<a href='x?y' title=\"t>\">text &amp; more</a><!-- c --><script>x<y</script>";
  }
  for (auto _ : state) benchmark::DoNotOptimize(libs::utils::StripTags(soup));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * soup.size()));
}
BENCHMARK(BM_StripTagSoup)->RangeMultiplier(4)->Range(1 << 10, 1 << 20);

void BM_CSSStrEscapes(benchmark::State& state) {
  std::string value;
  while (value.size() < static_cast<size_t>(state.range(0))) value += "\\3f a\\20";
  libs::utils::Context c;
  c.state = libs::utils::stateCSSDqStr;
  for (auto _ : state) benchmark::DoNotOptimize(libs::utils::tCSSStr(c, value));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * value.size()));
}
BENCHMARK(BM_CSSStrEscapes)->RangeMultiplier(4)->Range(1 << 10, 1 << 20);

void BM_CSSValueFilter(benchmark::State& state) {
  std::string value;
  while (value.size() < static_cast<size_t>(state.range(0))) value += "\\41 b-c_d ";
  for (auto _ : state) benchmark::DoNotOptimize(libs::utils::cssValueFilter({value}));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * value.size()));
}
BENCHMARK(BM_CSSValueFilter)->RangeMultiplier(4)->Range(1 << 10, 1 << 20);

}  // namespace
