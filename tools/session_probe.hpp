#pragma once
// zerav-probe host / viewer: one LAN session along the main road, from
// discovery to a clean stop, printing each phase as one JSON object per line.

namespace remote::tools {

// zerav-probe host --bind ADDR --profile DIR [--port P] [--discovery-port D]
//                  [--timeout S] [--corrupt-fingerprint]
int host_probe(int argc, char** argv);

// zerav-probe viewer --bind ADDR --profile DIR --code CODE [--host ADDR]
//                    [--port P] [--discovery-port D] [--timeout S]
//                    [--corrupt-fingerprint]
int viewer_probe(int argc, char** argv);

}  // namespace remote::tools
