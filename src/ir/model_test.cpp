/*
 * Checks that a list of candidate catalogs given as a loader is loaded once, however many copies
 * and threads read it, and that changing one copy leaves the others alone. Each test sets up a
 * pending list, copies the catalog, then reads or changes one side and looks at the other.
 */
#include "ir/model.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace sellbox::ir {
namespace {

Catalog namedCatalog(const std::string& revision) {
  Catalog catalog;
  catalog.CatalogRevision = revision;
  return catalog;
}

TEST(CandidateCatalogsTest, PendingCandidatesLoadOnceOnFirstReadAndCopiesShareTheLoad) {
  std::atomic<int> loads = 0;
  Catalog catalog;
  catalog.CompatibilityCandidateCatalogs = CandidateCatalogs::Pending([&] {
    ++loads;
    return std::vector<Catalog>{namedCatalog("a"), namedCatalog("b")};
  });
  // Copied while the load is still pending, so the one load counted below has to serve both
  // objects.
  const Catalog copy = catalog;
  EXPECT_TRUE(catalog.CompatibilityCandidateCatalogs.pending());
  EXPECT_EQ(loads, 0);

  // Readers on several threads meet one load.
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) readers.emplace_back([&] { EXPECT_EQ(copy.CompatibilityCandidateCatalogs.size(), 2u); });
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(loads, 1);
  EXPECT_FALSE(catalog.CompatibilityCandidateCatalogs.pending());
  EXPECT_EQ(catalog.CompatibilityCandidateCatalogs.front().CatalogRevision, "a");
  // Comparing two loaded catalogs must not run the loader again, which the count after it
  // confirms.
  EXPECT_EQ(catalog, copy);
  EXPECT_EQ(loads, 1);
}

TEST(CandidateCatalogsTest, AChangeAppliesToTheChangedCopyAlone) {
  Catalog pending;
  pending.CompatibilityCandidateCatalogs = CandidateCatalogs::Pending([] { return std::vector<Catalog>{namedCatalog("a")}; });
  Catalog changed = pending;
  // Appending to a pending list has to keep the loader's entries: "a" from the loader plus "b"
  // gives size 2, while the source still yields its single entry.
  changed.CompatibilityCandidateCatalogs.push_back(namedCatalog("b"));
  EXPECT_EQ(changed.CompatibilityCandidateCatalogs.size(), 2u);
  EXPECT_EQ(pending.CompatibilityCandidateCatalogs.size(), 1u);
  EXPECT_NE(changed, pending);

  Catalog cleared = changed;
  cleared.CompatibilityCandidateCatalogs.clear();
  EXPECT_TRUE(cleared.CompatibilityCandidateCatalogs.empty());
  EXPECT_FALSE(cleared.CompatibilityCandidateCatalogs.pending());
  EXPECT_EQ(changed.CompatibilityCandidateCatalogs.back().CatalogRevision, "b");

  // A loader that throws leaves no candidates.
  Catalog failing;
  failing.CompatibilityCandidateCatalogs =
      CandidateCatalogs::Pending([]() -> std::vector<Catalog> { throw std::runtime_error("unreadable"); });
  EXPECT_TRUE(failing.CompatibilityCandidateCatalogs.empty());
}

}  // namespace
}  // namespace sellbox::ir
