/*
 * Parses a small array and checks its compact text: 1e3 becomes 1000.
 */
#include "features/json.h"

#include <gtest/gtest.h>

TEST(Json, Smoke) {
  QZ_JsonError e;
  QZ_JsonValue* v = json_parse(" [1, 2.5, -0, 1e3] ", &e);
  ASSERT_EQ(e, 0);
  char* s = json_stringify(v, false);
  EXPECT_STREQ(s, "[1,2.5,-0,1000]");
  free(s);
  json_free(v);
}
