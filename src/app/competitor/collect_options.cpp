/*
 * Moves collect settings from the engine's defaults, through command-line flags, into the engine's
 * own Config. The options struct is the shared state: it is filled with defaults first, the flags
 * are then bound to its fields, and the conversion reads it once parsing is done. Defaults have to
 * be in place before the flags are added, since registration reads the current values.
 */
#include "app/competitor/collect_options.hpp"

#include "cobracmd/command.hpp"
#include "cobracmd/flags.hpp"

namespace sellbox::app::competitor {

competitorAnalysisCollectOptions defaultCompetitorAnalysisCollectOptions() {
  const competitoranalysis::Config def = competitoranalysis::DefaultConfig();
  // Fields not assigned below, such as ChromePath and Headless, keep what the struct itself gives
  // them.
  competitorAnalysisCollectOptions o;
  o.Mode = def.Mode;
  o.BrowserMode = def.BrowserMode;
  o.CDPURL = def.CDPURL;
  o.CDPBasePort = def.CDPBasePort;
  o.Concurrency = def.Concurrency;
  o.AnalysisFocus = def.AnalysisFocus;
  o.BenchmarkCount = def.BenchmarkCount;
  o.RequiredCount = def.RequiredCount;
  o.ProductsPerStore = def.ProductsPerStore;
  o.ScrollPasses = def.ScrollPasses;
  o.OutputDir = def.OutputDir;
  // The one value set here rather than taken from `def`; the conversion below carries it into the
  // engine's Config.
  o.Timeout = std::chrono::minutes(4);
  return o;
}

void addCompetitorAnalysisBrowserFlags(cobracmd::Command& cmd, competitorAnalysisCollectOptions& options) {
  cobracmd::FlagSet& flags = cmd.Flags();
  // The flag is bound to the field's address, so `options` must stay in place until parsing is
  // over.
  flags.StringVar(&options.BrowserMode, "browser-mode", "", options.BrowserMode, "Browser mode: auto or existing");
  flags.StringVar(&options.CDPURL, "cdp-url", "", options.CDPURL, "Coordinator Chrome DevTools endpoint");
  flags.StringVar(&options.ChromePath, "chrome-path", "", "", "Optional Chrome executable path");
}

competitoranalysis::Config competitorAnalysisNativeConfig(const competitorAnalysisCollectOptions& o) {
  // Copies field by field without trimming or checking. An option added later needs its own line
  // here, or the engine sees only its Config's initial value.
  competitoranalysis::Config c;
  c.Mode = o.Mode;
  c.BrowserMode = o.BrowserMode;
  c.CDPURL = o.CDPURL;
  c.WorkerCDPURLs = o.WorkerCDPURLs;
  c.CDPBasePort = o.CDPBasePort;
  c.ChromePath = o.ChromePath;
  c.ChromeUserDataRoot = o.ChromeUserDataRoot;
  c.Headless = o.Headless;
  c.KeepBrowser = o.KeepBrowser;
  c.Concurrency = o.Concurrency;
  c.AnalysisFocus = o.AnalysisFocus;
  c.Keyword = o.Keyword;
  c.ProductURLs = o.ProductURLs;
  c.StoreURLs = o.StoreURLs;
  c.OwnProductURL = o.OwnProductURL;
  c.OwnStoreURL = o.OwnStoreURL;
  c.ProductSearchJSON = o.ProductSearchJSON;
  c.SupplierSearchJSON = o.SupplierSearchJSON;
  c.RepresentativeProductsJSON = o.RepresentativeProductsJSON;
  c.CustomerProfileJSON = o.CustomerProfileJSON;
  c.BenchmarkCount = o.BenchmarkCount;
  c.RequiredCount = o.RequiredCount;
  c.ProductsPerStore = o.ProductsPerStore;
  c.ScrollPasses = o.ScrollPasses;
  c.OutputDir = o.OutputDir;
  c.Timeout = o.Timeout;
  return c;
}

}  // namespace sellbox::app::competitor
