#pragma once
// zerav-probe host / viewer: one LAN session of the session engine, from
// discovery to a clean stop, printing the engine's phases as they change, one
// JSON object per line. Both sides confirm by themselves; the host decides the
// connection request as --approve says (default view; wait leaves it undecided, so the
// session stays connected), reports the hotkey
// status with --hotkey and grants each control request with --grant-control;
// the viewer requests control once active with --request-control and stops
// once the session is active (with --request-control: once control is
// enabled), or with --hold keeps it until it ends or the time is up. With
// --seconds either side stops the session that long after it became active;
// SIGINT or SIGTERM makes either side stop it at once the same way (a test
// ends a held session when it has seen what it needs).
// Once a second each prints a stats line of the session's counters. The host
// captures $DISPLAY; the viewer with --window shows the video in a window on
// its $DISPLAY (--fullscreen: a frameless window covering the screen) and
// prints the window's X id and geometry.

namespace remote::tools {

// The usage lines of host and viewer, each indented by seven blanks (the
// width of "usage: "), for the probe's whole usage.
extern const char kSessionUsage[];

// zerav-probe host --bind ADDR --profile DIR [--port P] [--discovery-port D]
//                  [--timeout S] [--corrupt-fingerprint]
//                  [--approve view|control|reject|wait]
//                  [--hotkey registered|unregistered] [--grant-control]
//                  [--width 1280|1920|2560] [--fps 30|60] [--metrics FILE] [--seconds S]
//                  [--clipboard] [--permissions MASK] [--audio-endpoint SINK]
int host_probe(int argc, char** argv);

// zerav-probe viewer --bind ADDR --profile DIR --code CODE [--host ADDR]
//                    [--port P] [--discovery-port D] [--timeout S]
//                    [--corrupt-fingerprint] [--hold] [--request-control]
//                    [--window] [--fullscreen] [--metrics FILE] [--seconds S]
//                    [--audio-endpoint SINK]
int viewer_probe(int argc, char** argv);

}  // namespace remote::tools
