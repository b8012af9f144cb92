/*
 * Appends a unit's record to the file and returns failure text if that fails; HandOff then pokes
 * the sender.
 */
#include "line/FileRecorder.h"

#include "records/Sender.h"

std::string FileRecorder::Keep(const std::string& port, const UnitRecord& record) {
  const AppendResult written = AppendRecord(m_path, record);
  return written.error == 0 ? std::string() : RecordFailureText(m_path, written, port);
}

void FileRecorder::HandOff(const UnitRecord&) {
  if (m_sender != nullptr) m_sender->Poke();
}
