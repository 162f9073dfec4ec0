// A log sink for tests: while one is alive, the log items of failures are
// kept in it instead of being written to standard error.
#pragma once

#include <cstddef>
#include <memory>
#include <utility>
#include <variant>
#include <vector>

#include "trel/bind.h"

namespace testlog {

class CapturedItems : public trel::LogSink {
 public:
  CapturedItems() : previous_(trel::installLogSink(this)) {}
  ~CapturedItems() override { trel::installLogSink(previous_); }
  CapturedItems(const CapturedItems&) = delete;
  CapturedItems& operator=(const CapturedItems&) = delete;

  void Receive(std::unique_ptr<trel::LogItem> item) override { items.push_back(std::move(item)); }

  // The call stack of the i-th item; throws when it has none.
  const trel::Lines& frames(std::size_t i = 0) const {
    return std::get<trel::Lines>(items.at(i)->Attr.at("callstack"));
  }

  std::vector<std::unique_ptr<trel::LogItem>> items;

 private:
  trel::LogSink* previous_;
};

}  // namespace testlog
