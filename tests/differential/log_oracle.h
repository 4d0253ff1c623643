// An independent reader of TCG event logs, for differential tests of the
// event-log parser.
//
// Written from the layouts of the TCG PC Client Platform Firmware Profile
// (the SHA-1 event, the Spec ID event data, the crypto-agile event) as one
// straight loop of offset arithmetic on a byte vector, each read preceded
// by an explicit test of the bytes left, and with none of the parser's
// structure (no reader, no sub-readers, no streaming, no algorithm table
// object: digest sizes are found by searching the declared entries from
// the last one back). Events are copied out whole.
#ifndef TDX_EVIDENCE_TESTS_DIFFERENTIAL_LOG_ORACLE_H_
#define TDX_EVIDENCE_TESTS_DIFFERENTIAL_LOG_ORACLE_H_

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "oracle_common.h"

namespace tdx::differential {

struct oracleEvent {
  std::uint32_t Index = 0;
  std::uint32_t Type = 0;
  std::vector<std::uint8_t> Data;
  std::vector<std::pair<std::uint16_t, std::vector<std::uint8_t>>> Digests;
};

struct logVerdict {
  bool Accepted = false;
  bool CryptoAgile = false;  // of an accepted log: whether it has a Spec ID event
  // Of a rejected log, the whole message; every one of the parser's
  // messages has a fixed wording.
  std::string Message;
  // Which check ended the parse (or how an accepted log ended), for
  // counting what the inputs reach.
  std::string Outcome;
  std::vector<oracleEvent> Events;  // of an accepted log
  // The sizes, counts and type fields that were read, for mutating.
  std::vector<fieldPlace> Numbers;
};

logVerdict oracleParseLog(const std::vector<std::uint8_t>& log);

}  // namespace tdx::differential

#endif  // TDX_EVIDENCE_TESTS_DIFFERENTIAL_LOG_ORACLE_H_
