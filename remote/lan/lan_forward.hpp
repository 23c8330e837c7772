#pragma once
// Declarations of the LAN layer's classes for headers that only hold them
// by pointer or reference, so that such a header need not pull in what
// their own headers need (the device key's curve code, sockets).

namespace remote::lan {

class DiscoveryResponder;
class LanRecords;
class LanViewerCandidates;
class WanExchange;
struct LanProofExchange;

}  // namespace remote::lan
