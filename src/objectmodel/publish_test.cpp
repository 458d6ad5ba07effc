/*
 * Exercises proofs of complete pagination from construction to the check against a window, then
 * the instant parser beneath them, with timestamps whose offsets differ.
 */
#include "objectmodel/publish.hpp"

#include <gtest/gtest.h>

#include "objectcontract/errorkind.hpp"

namespace sellbox::objectmodel {
namespace {

TEST(SourceObservationProofTest, ProofIsNormalisedAndBoundToTheWindowEnd) {
  auto proof = NewCompletePaginationProof("2024-05-01T13:20:00.500+08:00");
  ASSERT_TRUE(proof) << proof.error().Text();
  // Normalising drops the trailing zeros of the fraction but keeps the +08:00 offset.
  EXPECT_EQ(proof->ObservedThrough(), "2024-05-01T13:20:00.5+08:00");
  EXPECT_FALSE(NewCompletePaginationProof("2024-05-01 13:20:00+08:00"));
  EXPECT_FALSE(NewCompletePaginationProof("2024-05-01T13:20:00"));

  auto tail = ValidateSourceObservationProof(NewCompletePaginationProof("2024-05-01T05:20:00.5Z").value(),
                                             "2024-05-01T00:00:00+08:00", "2024-05-01T13:20:00+08:00");
  ASSERT_FALSE(tail);  // half a second past the end
  auto exact = ValidateSourceObservationProof(NewCompletePaginationProof("2024-05-01T05:20:00.000Z").value(),
                                              "2024-05-01T00:00:00+08:00", "2024-05-01T13:20:00+08:00");
  ASSERT_TRUE(exact) << exact.error().Text();
  EXPECT_EQ(exact->ObservedThrough, "2024-05-01T05:20:00Z");
  EXPECT_TRUE(exact->Complete);

  // This proof, at 13:20:00.5, would not match the end either; the expected text shows that the
  // window is judged before the two are compared.
  auto badWindow = ValidateSourceObservationProof(*proof, "2024-05-01T14:00:00+08:00", "2024-05-01T13:20:00+08:00");
  ASSERT_FALSE(badWindow);
  EXPECT_EQ(badWindow.error().Text(), "invalid object contract: window must be non-empty and increasing");
}

TEST(SourceObservationProofTest, InstantsAreComparedAcrossOffsetsAndCalendars) {
  // 23:30 on 29 February at -01:00 is 00:30 UTC on 1 March, so b is later by a single nanosecond.
  auto a = parseObservedThroughInstant("2024-02-29T23:30:00-01:00");
  auto b = parseObservedThroughInstant("2024-03-01T00:30:00.000000001Z");
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(a->Before(*b));
  EXPECT_TRUE(parseObservedThroughInstant("2024-03-01T00:30:00Z")->SameMoment(*a));
  // In turn: 29 February outside a leap year, hour 24, a dot without digits, an offset of 24
  // hours, a lowercase z.
  for (const char* bad : {"2023-02-29T00:00:00Z", "2024-05-01T24:00:00Z", "2024-05-01T00:00:00.Z",
                          "2024-05-01T00:00:00+24:00", "2024-05-01T00:00:00z"}) {
    EXPECT_FALSE(parseObservedThroughInstant(bad)) << bad;
  }
}

}  // namespace
}  // namespace sellbox::objectmodel
