// The command line's board of several ports on a terminal: redrawn in place
// under the lines that scroll, it must never move up over one of them.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "cli/CliView.h"

namespace {

// Standard error of a terminal, kept in memory.
class Screen {
 public:
  Screen() : m_file(open_memstream(&m_buffer, &m_size)) {}
  ~Screen() {
    std::fclose(m_file);
    std::free(m_buffer);
  }
  std::FILE* File() { return m_file; }
  // What was written since the last call.
  std::string Take() {
    std::fflush(m_file);
    std::string text(m_buffer + m_taken, m_size - m_taken);
    m_taken = m_size;
    return text;
  }

 private:
  char* m_buffer = nullptr;
  size_t m_size = 0;
  size_t m_taken = 0;
  std::FILE* m_file;
};

TEST(MultiBoardTest, ClearingMovesUpOverTheRowsDrawnNotTheRowsAddedSince) {
  Screen screen;
  MultiBoard board(screen.File());
  board.Clear();
  EXPECT_EQ(screen.Take(), "");  // nothing drawn, nothing to take off

  board.AddRow("COM1");
  board.Draw();
  EXPECT_EQ(screen.Take(), "COM1\033[K\n");
  // A second port joins while the first one's row is on the screen.
  board.AddRow("COM2");
  board.Clear();
  EXPECT_EQ(screen.Take(), "\033[1F\033[J");

  board.Draw();
  EXPECT_EQ(screen.Take(), "COM1\033[K\nCOM2\033[K\n");
  board.SetRow(1, "COM2 PASS");
  board.Draw();
  EXPECT_EQ(screen.Take(), "\033[2F\033[JCOM1\033[K\nCOM2 PASS\033[K\n");
}

}  // namespace
