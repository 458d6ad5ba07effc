/*
 * Checks the legacy rewrite by its two visible effects, the returned arguments and the text on
 * stderr, which a helper captures for one call at a time.
 */
#include "app/system/local_pipeline.hpp"

#include <gtest/gtest.h>

#include <iostream>
#include <sstream>

namespace sellbox::app {
namespace {

using Strings = std::vector<std::string>;

struct Rewritten {
  Strings args;
  std::string stderrText;
};

Rewritten rewrite(const Strings& in) {
  std::ostringstream err;
  // The rewrite prints straight to std::cerr, so its buffer is swapped for the length of the call.
  std::streambuf* old = std::cerr.rdbuf(err.rdbuf());
  Rewritten r{rewriteLegacyPublishflowArgs(in), err.str()};
  // Must happen before `err` goes out of scope, or std::cerr would keep pointing at a destroyed
  // buffer.
  std::cerr.rdbuf(old);
  r.stderrText = err.str();
  return r;
}

TEST(LegacyPublishflowRewrite, StagesAndOptimisationNames) {
  auto fetch = rewrite({"ulvo", "product", "fetch-material-result", "--uniqueRequestId", "K", "--out", "p.json"});
  EXPECT_EQ(fetch.args, (Strings{"publishflow", "fetch-material-result", "--uniqueRequestId", "K", "--out", "p.json"}));
  EXPECT_EQ(fetch.stderrText,
            "[deprecated] `sellbox ulvo product fetch-material-result` 已迁移至 `sellbox publishflow "
            "fetch-material-result`; 本次调用已自动改写, 旧写法将在后续版本移除, 请尽快切换\n");

  auto apply = rewrite({"ulvo", "product", "optimize-apply", "--x"});
  EXPECT_EQ(apply.args, (Strings{"optimizeflow", "apply", "--x"}));
  EXPECT_NE(apply.stderrText.find("`sellbox ulvo product optimize-apply` 已迁移至 `sellbox optimizeflow apply`"),
            std::string::npos);

  // Lists that must pass through in silence: too short, unknown stage, a flag in front, wrong
  // letter case.
  for (const Strings& same : {Strings{"ulvo", "product"}, Strings{"ulvo", "product", "nosuch"},
                              Strings{"--format", "json", "ulvo", "product", "split-material"},
                              Strings{"ulvo", "product", "Split-Material"}}) {
    auto r = rewrite(same);
    EXPECT_EQ(r.args, same);
    EXPECT_EQ(r.stderrText, "");
  }
  EXPECT_EQ(legacyOptimizeStageAliases().size(), 3u);
}

}  // namespace
}  // namespace sellbox::app
