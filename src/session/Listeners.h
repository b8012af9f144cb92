// Several listeners on one source, each added and removed on its own. A
// listener removed while events go out hears no more of them, and one added
// meanwhile hears the next event, not the current one.
#pragma once

#include <cstdint>
#include <vector>

template <typename Listener>
class Listeners {
 public:
  using Token = std::uint64_t;

  Token Add(Listener& listener) {
    m_entries.push_back({++m_lastToken, &listener});
    return m_lastToken;
  }
  void Remove(Token token) {
    for (Entry& entry : m_entries)
      if (entry.token == token) entry.listener = nullptr;
    if (m_depth == 0) Compact();
  }
  // The first listener still there (the one a question goes to), or null.
  Listener* First() const {
    for (const Entry& entry : m_entries)
      if (entry.listener != nullptr) return entry.listener;
    return nullptr;
  }
  template <typename Fn>
  void ForEach(Fn&& fn) {
    ++m_depth;
    // By index and count at the start: an Add during the loop reallocates.
    const size_t count = m_entries.size();
    for (size_t i = 0; i < count; ++i)
      if (Listener* listener = m_entries[i].listener) fn(*listener);
    if (--m_depth == 0) Compact();
  }

 private:
  struct Entry {
    Token token;
    Listener* listener;
  };
  void Compact() {
    std::erase_if(m_entries, [](const Entry& e) { return e.listener == nullptr; });
  }

  std::vector<Entry> m_entries;
  Token m_lastToken = 0;
  int m_depth = 0;
};
