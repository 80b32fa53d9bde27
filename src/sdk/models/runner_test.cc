/*
 * Tests for the runner type check and the Runner JSON codec. Round trips through DecodeRunner and
 * EncodeRunner fix member order, the omission of an empty description, the difference between null
 * and empty services, and the exact decode error messages.
 */
#include "sdk/models/runner.h"

#include <gtest/gtest.h>

namespace zelto::models {
namespace {

TEST(RunnerTypeTest, Valid) {
  struct Case {
    RunnerType t;
    bool valid;
  };
  // Valid compares exactly: no case folding, no trimming, and "aws-lambda" does not match
  // "aws_lambda".
  const Case cases[] = {{kRunnerTypeAgent, true}, {kRunnerTypeAwsLambda, true},
                        {"AGENT", false},         {"", false},
                        {"aws-lambda", false},    {"agent ", false}};
  for (const auto& c : cases) EXPECT_EQ(c.t.Valid(), c.valid) << c.t.Str();
}

TEST(RunnerTest, RoundTrips) {
  struct Case {
    std::string name;
    std::string in;
    std::string want;
  };
  // Absent services encode as null, while [] stays an empty list. An empty description is omitted
  // just like a missing one. Unknown members vanish at both levels, and a null list element
  // becomes a Service with both members written empty. created_at keeps its +01:00 zone and .5
  // fraction.
  const Case cases[] = {
      {"empty", "{}",
       R"({"id":"","name":"","runner_type":"","services":null,"enabled":false,"created_by":"",)"
       R"("created_at":"0001-01-01T00:00:00Z","updated_at":"0001-01-01T00:00:00Z"})"},
      {"full",
       R"({"id":"r1","name":"laptop","description":"my box","runner_type":"agent",)"
       R"("services":[{"service_id":"s1","service_name":"acme-billing","x":1},null],)"
       R"("enabled":true,"created_by":"u1","created_at":"2024-05-01T10:00:00.5+01:00",)"
       R"("updated_at":"2024-05-02T10:00:00Z","unknown":{"a":[]}})",
       R"({"id":"r1","name":"laptop","description":"my box","runner_type":"agent",)"
       R"("services":[{"service_id":"s1","service_name":"acme-billing"},)"
       R"({"service_id":"","service_name":""}],"enabled":true,"created_by":"u1",)"
       R"("created_at":"2024-05-01T10:00:00.5+01:00","updated_at":"2024-05-02T10:00:00Z"})"},
      {"empty services list stays a list", R"({"services":[],"description":""})",
       R"({"id":"","name":"","runner_type":"","services":[],"enabled":false,"created_by":"",)"
       R"("created_at":"0001-01-01T00:00:00Z","updated_at":"0001-01-01T00:00:00Z"})"},
  };
  for (const auto& c : cases) {
    auto r = DecodeRunner(c.in);
    ASSERT_TRUE(r) << c.name << ": " << r.error().Message();
    EXPECT_EQ(EncodeRunner(*r), c.want) << c.name;
  }
}

TEST(RunnerTest, DecodeErrors) {
  struct Case {
    std::string in;
    std::string want;
  };
  // Element errors carry no position: a bad member in a list element reports "services:
  // service_name:" directly. A non-array services value has its own wording.
  const Case cases[] = {
      {R"({"enabled":"yes"})", "enabled: cannot decode string as bool"},
      {R"({"services":{}})", "services: cannot decode a non-array as list"},
      {R"({"services":[1]})", "services: cannot decode number as Service"},
      {R"({"services":[{"service_name":false}]})",
       "services: service_name: cannot decode bool as string"},
      {R"({"created_at":"2024-05-01"})",
       "created_at: cannot parse \"2024-05-01\" as RFC 3339 time"},
      {R"({"runner_type":7})", "runner_type: cannot decode number as string"},
  };
  for (const auto& c : cases) {
    auto r = DecodeRunner(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().Message(), c.want) << c.in;
  }
}

}  // namespace
}  // namespace zelto::models
