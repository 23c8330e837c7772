#pragma once
// zerav-probe scene: a moving desktop-like picture (the synthetic desktop) on
// $DISPLAY at 60 Hz, something to watch in the demo and the painter of the
// latency bench. A full-screen window shows the picture scrolling by two rows
// a frame under a fixed title bar, each frame shown with one copy from a
// back buffer. With --marker each frame also carries a
// frame counter at the top left, 24 square cells of width/30 pixels (64 on a
// 1920-wide screen): the count's 12 bits
// (lowest first, white for 1) and then their complement, so a picture caught
// between two paints reads as nothing. With --typing the desktop stands still
// and only the counter changes, drawn in a strip of about 200 x 40 pixels a
// quarter in from the left and halfway down (cells of width/240 by height/27),
// like a line being typed. Prints {"role":"scene","phase":"scene","windowId",
// "width","height","marker":{"x","y","cellWidth","cellHeight","bits"}} once
// the window shows; with --marker or --typing then one
// {"role":"scene","phase":"marker","count":N,"ackedNs":T} per frame, T being
// the steady time (CLOCK_MONOTONIC, ns) at which the X server had replied
// after the paint. Runs S seconds, or until it is ended.

namespace remote::tools {

// zerav-probe scene [--seconds S] [--marker] [--typing]
int scene_probe(int argc, char** argv);

}  // namespace remote::tools
