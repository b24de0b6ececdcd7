// tavik-peer --help. Every option and command here has an entry in the
// man page (packaging/man/tavik-peer.1.in; packaging/tests/manpage_test.sh).
#include "Usage.h"

namespace tavik_peer {

// Holds the complete help text as one raw string literal, so line breaks, quotes and column
// alignment reach the reader as typed. The text starts right after the opening parenthesis, which
// keeps a blank line off the top, and it ends with a newline of its own. A closing parenthesis
// directly followed by a double quote would end the literal early. Including Usage.h matters: a
// const object at namespace scope has internal linkage unless an extern declaration comes first.
// Defaults, units and exit codes are plain words here, not taken from the options' code, so a
// change there has to be repeated by hand.
const char* const kUsageText = R"(usage: tavik-peer [options] COMMAND [ARGS]

Plays the peer service Quenta_Node on bus domain 0 (participant "tavik-peer"):
sends tavik-service (Vorhal_Node) its requests and prints what is addressed
to Quenta_Node on the topics Command and Telemetry.

Commands:
  request-telemetry      ask for the unit's housekeeping (Telemetry, request_telemetry,
                         FF); prints the 40-octet telemetry reply
  request-command        ask for the next uplinked telecommand (Command, request_command,
                         00); prints the command reply. None comes when the unit's
                         uplink queue is empty (or holds less than 5 octets)
  command HEX...         send a telecommand for the unit (Command, command); spaces
                         allowed, e.g. command 0A 0B 0C. The service refuses more
                         than 56 octets
  telemetry FILE|HEX|--pattern
                         send a downlink telemetry frame (Telemetry, telemetry): 252
                         octets from a binary file, from hex, or counting 00 01 02 ...
  echo                   print everything addressed to Quenta_Node until SIGINT/SIGTERM
  watch                  show the link, updated in place, until SIGINT/SIGTERM: messages
                         per second by type and direction, request/reply round trips,
                         the last unit telemetry decoded, and with --follow the
                         service's link statistics
  stream                 send a numbered stream of requests for --for seconds, each kind
                         at its rate: device commands 54 4B and the number (the unit's
                         log shows each), telemetry queries, uplink-command queries,
                         downlink frames; prints per kind: sent, acknowledged, not
                         acknowledged, not written; queries answered, round trips

Options:
  --timeout MS           wait this long for the service to be discovered, for each
                         reply, and for what was sent to be acknowledged (default 3000)
  --count N              send the request N times, each after the reply to the one
                         before (default 1)
  --json                 print each message as one JSON object a line (watch: the view,
                         one object a refresh)
  --no-probe             do not wait for the service to be discovered: send after 1 s
  --follow FILE          watch: read the service's journal from FILE ("-": standard
                         input) and show its latest "Link statistics" line
  --interval MS          watch: refresh every MS ms (default 1000)
  --for S                stream: send for S seconds (default 10)
  --commands R           stream: device commands a second (default 50), or full
  --queries R            stream: telemetry queries a second (default 10), or full: each
                         after the reply to the one before
  --uplinks R            stream: uplink-command queries a second (default 0), or full
  --downlinks R          stream: downlink frames a second (default 0), or full
  --report FILE          stream: one JSON object a request: kind, n, at (seconds since
                         1970), fate (acknowledged, not-acknowledged, not-sent, unheard),
                         rtt_ms of a telemetry query
  --help                 this text

tavik-peer sends once the service's subscription to the request's topic is
discovered (a matched reader of Vorhal_Node); it sends no query to find the
service. A first telemetry query the service took but whose reply does not
come is asked again after 2 s, 4 s, 8 s ... (a reply written before the
service discovered this reader is lost). What it sends counts as delivered
once the service's reader has acknowledged it; what is not acknowledged
within --timeout is dropped and counted. The protocol carries no request
identity: every reply goes to every reader of Quenta_Node. When another
participant reads them, tavik-peer says that replies cannot be attributed.
request-telemetry and request-command end with the requests sent, the
requests acknowledged and the replies seen; stream with that for each kind.

Exit status: 0 reply received (command, telemetry: everything delivered);
1 nobody listening, no reply within the time-out, or not everything delivered;
2 usage; 3 request-command: the service acknowledged the request but no
telecommand came (uplink queue empty?); 130 stopped by a signal. Library texts
go to standard error as "tavik-peer: ...".
)";

}  // namespace tavik_peer
