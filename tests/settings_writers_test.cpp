#include "settings_writers.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "captured_items.h"
#include "paths.h"
#include "trel/bind.h"

namespace {

using testlog::CapturedItems;

// A failing writer's log item names the writer as the step that failed: its
// call stack starts at the writer, not at a helper the writers share.
TEST(SettingsWriters, FailureStackStartsAtTheWriter) {
  struct Case {
    const char* service;
    void (*writer)();
    const char* frame;
  } cases[] = {
      {"corda", lumeo::initCorda, ") lumeo::initCorda()"},
      {"vistal", lumeo::initVistal, ") lumeo::initVistal()"},
      {"stower", lumeo::initStower, ") lumeo::initStower()"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.service);
    // No cfg directory: creating the temporary file fails.
    std::filesystem::remove_all(std::string(lumeo::deployRoot()) + "/" + c.service);
    CapturedItems captured;
    trel::Error error;
    trel::Catch(&error, c.writer);
    const std::string dir = std::string(lumeo::deployRoot()) + "/" + c.service + "/cfg";
    EXPECT_EQ(error.message(), "open " + dir + ": No such file or directory");
    ASSERT_EQ(captured.items.size(), 1u);
    const auto* frames = std::get_if<trel::Lines>(&captured.items[0]->Attr.at("callstack"));
    ASSERT_NE(frames, nullptr);
    ASSERT_FALSE(frames->empty());
    EXPECT_TRUE(frames->front().ends_with(c.frame)) << frames->front();
  }
}

}  // namespace
