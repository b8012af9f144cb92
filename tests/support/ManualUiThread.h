// A UI thread whose posted work runs when the test says so.
#pragma once

#include <functional>
#include <mutex>
#include <vector>

#include "programming/RunSink.h"

class ManualUiThread : public UiThread {
 public:
  void Post(std::function<void()> fn) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_queue.push_back(std::move(fn));
  }
  // Runs what was posted so far; returns how many ran.
  int RunPending() {
    std::vector<std::function<void()>> work;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      work.swap(m_queue);
    }
    for (auto& f : work) f();
    return static_cast<int>(work.size());
  }

 private:
  std::mutex m_mutex;
  std::vector<std::function<void()>> m_queue;
};
