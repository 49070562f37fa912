/*
 * Compares the crossings found along panel lines with those of every patch, for two molecules at
 * scale 2.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "ses/connolly_surface.h"
#include "ses_fixture.h"
#include "support/test_support.h"

namespace varnelo {
namespace {

TEST(SesRays, PanelLinesFindTheCrossingsOfEveryPatch) {
  test::SesOptions o;
  o.scale = 2;
  o.cast = false;
  for (const char* name : {"1ajj.xyzr", "helix0.xyzr"}) {
    auto run = test::runSesFile(test::dataFile(name), o);
    const long crossings = test::expectPanelLinesCrossEveryPatch(*run.surface, *run.grid, 0, 3, name);
    // Lines that hit nothing would agree trivially, so each molecule must give more than 1000
    // crossings.
    EXPECT_GT(crossings, 1000) << name;
  }
}

}  // namespace
}  // namespace varnelo
