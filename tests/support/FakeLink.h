// A ByteLink without a line: it records what is opened and queued, and the
// test answers for the device by handing bytes to the owner itself. The
// dialog owns the link, so what the link sees lives in a LinkRecord the test
// keeps.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "SentFrame.h"
#include "serial/ByteLink.h"

struct LinkRecord {
  std::vector<std::string> opened;  // every name OpenLine was asked for
  std::vector<SentFrame> sent;
  int closes = 0;
  bool open = false;
  LineObserver* observer = nullptr;
  // What the next calls answer.
  LinkResult openResult{};
  int queueResult = 0;
};

class FakeLink : public ByteLink {
 public:
  explicit FakeLink(LinkRecord& record) : m_record(record) {}

  LinkResult OpenLine(LineObserver* observer, const std::string& name) override {
    m_record.opened.push_back(name);
    if (m_record.openResult.Ok()) {
      m_record.open = true;
      m_record.observer = observer;
    }
    return m_record.openResult;
  }
  void Close() override {
    ++m_record.closes;
    m_record.open = false;
  }
  int IsOpen() const override { return m_record.open ? 1 : 0; }
  int QueueBytes(const uint8_t* bytes, int count) override {
    m_record.sent.push_back(SplitSentFrame(bytes, count));
    return m_record.queueResult;
  }
  int SendQueued() override { return 0; }
  void DeliverPending() override {}

 private:
  LinkRecord& m_record;
};

inline std::unique_ptr<ByteLink> MakeFakeLink(LinkRecord& record) {
  return std::make_unique<FakeLink>(record);
}
