#pragma once
// zerav-probe host / viewer: one LAN session of the session engine, from
// discovery to a clean stop, printing the engine's phases as they change, one
// JSON object per line. Both sides confirm by themselves; the host decides the
// connection request as --approve says (default view; wait leaves it undecided, so the
// session stays connected), reports the hotkey
// status with --hotkey and grants each control request with --grant-control;
// the viewer requests control once active with --request-control and stops
// once the session is active (with --request-control: once control is
// enabled), or with --hold keeps it until it ends or the time is up.

namespace remote::tools {

// zerav-probe host --bind ADDR --profile DIR [--port P] [--discovery-port D]
//                  [--timeout S] [--corrupt-fingerprint]
//                  [--approve view|control|reject|wait]
//                  [--hotkey registered|unregistered] [--grant-control]
int host_probe(int argc, char** argv);

// zerav-probe viewer --bind ADDR --profile DIR --code CODE [--host ADDR]
//                    [--port P] [--discovery-port D] [--timeout S]
//                    [--corrupt-fingerprint] [--hold] [--request-control]
int viewer_probe(int argc, char** argv);

}  // namespace remote::tools
