#pragma once
// The contract of the method channels between the runner (ombrix) and the
// app library: the channel names, every method, and every key of the
// arguments and answers, as the two sides and the fake runners of the tests
// name them. A wire name is written here once; code on either side uses
// these constants, so a renamed key fails to compile instead of going
// silently unanswered.
//
//   lan::          "remote.lan_media": the session app drives the runner
//   desktop::      "zerav.desktop": desktop services of the runner, both ways
//   local_media::  "remote.local_media": the local preview app
//
// Each channel has `method::` and `key::` (a key of an argument map or of an
// answer; one name is one constant, whichever map it stands in).

#include <cstdint>
#include <array>
#include <string_view>

namespace contract {

namespace lan {

inline constexpr char kChannel[] = "remote.lan_media";

namespace method {
inline constexpr char kCollectDiagnostics[] = "collectDiagnostics";
inline constexpr char kInitialize[] = "initialize";
inline constexpr char kDeviceImage[] = "deviceImage";
inline constexpr char kSetDeviceImage[] = "setDeviceImage";
inline constexpr char kClearDeviceImage[] = "clearDeviceImage";
inline constexpr char kIdentitySessionRead[] = "identitySessionRead";
inline constexpr char kIdentitySessionWrite[] = "identitySessionWrite";
inline constexpr char kIdentitySessionClear[] = "identitySessionClear";
inline constexpr char kServerProof[] = "serverProof";
inline constexpr char kServerMode[] = "serverMode";
inline constexpr char kWanStart[] = "wanStart";
inline constexpr char kWanDeliver[] = "wanDeliver";
inline constexpr char kWanDrain[] = "wanDrain";
inline constexpr char kConfigureProfiles[] = "configureProfiles";
inline constexpr char kInputServiceStatus[] = "inputServiceStatus";
inline constexpr char kInputServiceConfigure[] = "inputServiceConfigure";
inline constexpr char kAudioVolume[] = "audioVolume";
inline constexpr char kAudioEnabled[] = "audioEnabled";
inline constexpr char kClipboardPreferences[] = "clipboardPreferences";
inline constexpr char kSystemAction[] = "systemAction";
inline constexpr char kUserAction[] = "userAction";
inline constexpr char kRevokeClipboard[] = "revokeClipboard";
inline constexpr char kAccessSettings[] = "accessSettings";
inline constexpr char kSetAccessPassword[] = "setAccessPassword";
inline constexpr char kClearAccessPassword[] = "clearAccessPassword";
inline constexpr char kTrustDevice[] = "trustDevice";
inline constexpr char kUntrustDevice[] = "untrustDevice";
inline constexpr char kAuthenticatePassword[] = "authenticatePassword";
inline constexpr char kAudioDevices[] = "audioDevices";
inline constexpr char kConfigure[] = "configure";
inline constexpr char kConnectCode[] = "connectCode";
inline constexpr char kForgetDevice[] = "forgetDevice";
inline constexpr char kSetFullscreen[] = "setFullscreen";
inline constexpr char kCursor[] = "cursor";
inline constexpr char kStatus[] = "status";
inline constexpr char kStop[] = "stop";
inline constexpr char kRequestControl[] = "requestControl";
inline constexpr char kSetMonitor[] = "setMonitor";
inline constexpr char kSetQuality[] = "setQuality";
inline constexpr char kRevokeControl[] = "revokeControl";
inline constexpr char kArmInput[] = "armInput";
inline constexpr char kSendText[] = "sendText";
inline constexpr char kTrackpadScroll[] = "trackpadScroll";
inline constexpr char kViewport[] = "viewport";
}  // namespace method

namespace key {
// Arguments of the calls.
inline constexpr char kProfileDir[] = "profileDir";
inline constexpr char kBindAddress[] = "bindAddress";
inline constexpr char kPort[] = "port";
inline constexpr char kDiscoveryPort[] = "discoveryPort";
inline constexpr char kLookupPort[] = "lookupPort";
inline constexpr char kCode[] = "code";
inline constexpr char kEnabled[] = "enabled";
inline constexpr char kHost[] = "host";
inline constexpr char kPeerKey[] = "peerKey";
inline constexpr char kPeerCode[] = "peerCode";
inline constexpr char kIceServers[] = "iceServers";
inline constexpr char kTransport[] = "transport";
inline constexpr char kUsername[] = "username";
inline constexpr char kPassword[] = "password";
inline constexpr char kSessionId[] = "sessionId";
inline constexpr char kType[] = "type";
inline constexpr char kPayload[] = "payload";
inline constexpr char kMetadata[] = "metadata";
inline constexpr char kGeneration[] = "generation";
inline constexpr char kText[] = "text";
inline constexpr char kDx[] = "dx";
inline constexpr char kDy[] = "dy";
inline constexpr char kLeft[] = "left";
inline constexpr char kTop[] = "top";
inline constexpr char kWidth[] = "width";
inline constexpr char kHeight[] = "height";
inline constexpr char kVisible[] = "visible";
inline constexpr char kFps[] = "fps";
inline constexpr char kPreset[] = "preset";
inline constexpr char kRequestId[] = "requestId";
inline constexpr char kMonitor[] = "monitor";
inline constexpr char kAction[] = "action";
inline constexpr char kOperation[] = "operation";
inline constexpr char kTarget[] = "target";
inline constexpr char kArguments[] = "arguments";
inline constexpr char kPercent[] = "percent";
inline constexpr char kSend[] = "send";
inline constexpr char kReceive[] = "receive";
inline constexpr char kReceiveRequests[] = "receiveRequests";
inline constexpr char kShareWallpaper[] = "shareWallpaper";
inline constexpr char kSendClipboard[] = "sendClipboard";
inline constexpr char kReceiveClipboard[] = "receiveClipboard";
inline constexpr char kAudioCaptureEndpoint[] = "audioCaptureEndpoint";
inline constexpr char kAudioPlaybackEndpoint[] = "audioPlaybackEndpoint";
inline constexpr char kAdaptiveQuality[] = "adaptiveQuality";
inline constexpr char kDefaultControl[] = "defaultControl";
inline constexpr char kFrameInterpolation[] = "frameInterpolation";
inline constexpr char kPresentationFps[] = "presentationFps";
inline constexpr char kProfiles[] = "profiles";
inline constexpr char kDefaultId[] = "defaultId";
inline constexpr char kId[] = "id";
inline constexpr char kName[] = "name";
inline constexpr char kAllowControl[] = "allowControl";
inline constexpr char kAllowClipboard[] = "allowClipboard";
inline constexpr char kSystemPermissions[] = "systemPermissions";
inline constexpr char kProfile[] = "profile";
inline constexpr char kPath[] = "path";
inline constexpr char kSession[] = "session";
inline constexpr char kPurpose[] = "purpose";
inline constexpr char kChallengeId[] = "challengeId";
inline constexpr char kNonce[] = "nonce";
inline constexpr char kTicket[] = "ticket";
inline constexpr char kRemove[] = "remove";
inline constexpr char kConsent[] = "consent";
// Entries of answers: recent devices, monitors, the cursor, the access
// policy, the device image and the audio outputs.
inline constexpr char kDisplayCode[] = "displayCode";
inline constexpr char kWallpaperPath[] = "wallpaperPath";
inline constexpr char kWallpaperRevision[] = "wallpaperRevision";
inline constexpr char kLastConnected[] = "lastConnected";
inline constexpr char kX[] = "x";
inline constexpr char kY[] = "y";
inline constexpr char kPasswordEnabled[] = "passwordEnabled";
inline constexpr char kPasswordProfile[] = "passwordProfile";
inline constexpr char kTrusted[] = "trusted";
inline constexpr char kCustom[] = "custom";
inline constexpr char kBytes[] = "bytes";
inline constexpr char kDefault[] = "default";
// The answer of "collectDiagnostics": the primary display and its graphics
// device (with displayHz below).
inline constexpr char kGpu[] = "gpu";
inline constexpr char kVendorId[] = "vendorId";
inline constexpr char kDeviceId[] = "deviceId";
inline constexpr char kWindowsBuild[] = "windowsBuild";
inline constexpr char kDisplayWidth[] = "displayWidth";
inline constexpr char kDisplayHeight[] = "displayHeight";
inline constexpr char kRotation[] = "rotation";
inline constexpr char kScalePercent[] = "scalePercent";
inline constexpr char kColorSpace[] = "colorSpace";
inline constexpr char kHdrActive[] = "hdrActive";
// The status map that "status" answers (kStatusKeys lists all of them).
inline constexpr char kPasswordAvailable[] = "passwordAvailable";
inline constexpr char kPasswordPending[] = "passwordPending";
inline constexpr char kAccessError[] = "accessError";
inline constexpr char kAuthorization[] = "authorization";
inline constexpr char kPublicKey[] = "publicKey";
inline constexpr char kWanId[] = "wanId";
inline constexpr char kPeerIdentity[] = "peerIdentity";
inline constexpr char kSelectedIcePath[] = "selectedIcePath";
inline constexpr char kLocalCode[] = "localCode";
inline constexpr char kLocalIdentity[] = "localIdentity";
inline constexpr char kProfilePath[] = "profilePath";
inline constexpr char kWallpaperError[] = "wallpaperError";
// Where the user key that seals the stored secrets is kept: "keyring",
// "file", "unavailable" (no key opens them) or "" before the first use; and
// what that means, in Korean.
inline constexpr char kUserProtection[] = "userProtection";
inline constexpr char kUserProtectionText[] = "userProtectionText";
inline constexpr char kRecentDevices[] = "recentDevices";
inline constexpr char kListening[] = "listening";
inline constexpr char kFullscreen[] = "fullscreen";
inline constexpr char kCanRetryInitialize[] = "canRetryInitialize";
inline constexpr char kPhase[] = "phase";
inline constexpr char kRole[] = "role";
inline constexpr char kFailurePhase[] = "failurePhase";
inline constexpr char kComparison[] = "comparison";
inline constexpr char kLocalConfirmed[] = "localConfirmed";
inline constexpr char kPeerConfirmed[] = "peerConfirmed";
inline constexpr char kCanConfirm[] = "canConfirm";
inline constexpr char kCanApprove[] = "canApprove";
inline constexpr char kControlPhase[] = "controlPhase";
inline constexpr char kControlGeneration[] = "controlGeneration";
inline constexpr char kCanRequestControl[] = "canRequestControl";
inline constexpr char kCanGrantControl[] = "canGrantControl";
inline constexpr char kCanRevokeControl[] = "canRevokeControl";
inline constexpr char kControlGranted[] = "controlGranted";
// The host approved control (or a trusted device or the device password
// brought it): taken back, it may be given again in this session.
inline constexpr char kControlPermitted[] = "controlPermitted";
inline constexpr char kInputArmed[] = "inputArmed";
// Armed, but a key stayed local: the pointer has not been over the image since arming.
inline constexpr char kInputAwaitingPointer[] = "inputAwaitingPointer";
inline constexpr char kHotkeyAvailable[] = "hotkeyAvailable";
inline constexpr char kInputError[] = "inputError";
inline constexpr char kInputSent[] = "inputSent";
inline constexpr char kInputApplied[] = "inputApplied";
inline constexpr char kTextureId[] = "textureId";
inline constexpr char kVideoWidth[] = "videoWidth";
inline constexpr char kVideoHeight[] = "videoHeight";
inline constexpr char kVideoFps[] = "videoFps";
inline constexpr char kSourceMaxFps[] = "sourceMaxFps";
inline constexpr char kDisplayHz[] = "displayHz";
inline constexpr char kPresentationTargetFps[] = "presentationTargetFps";
inline constexpr char kInterpolationSkipped[] = "interpolationSkipped";
inline constexpr char kInterpolationWorkMs[] = "interpolationWorkMs";
inline constexpr char kInterpolationError[] = "interpolationError";
inline constexpr char kVideoPreset[] = "videoPreset";
inline constexpr char kQualityAvailable[] = "qualityAvailable";
inline constexpr char kQualityPending[] = "qualityPending";
inline constexpr char kQualityError[] = "qualityError";
inline constexpr char kCaptured[] = "captured";
inline constexpr char kSent[] = "sent";
inline constexpr char kReceived[] = "received";
inline constexpr char kIncompleteFrames[] = "incompleteFrames";
inline constexpr char kRecoveryRequests[] = "recoveryRequests";
inline constexpr char kVideoBacklogDrops[] = "videoBacklogDrops";
inline constexpr char kCoreReason[] = "coreReason";
inline constexpr char kDecoded[] = "decoded";
inline constexpr char kPublished[] = "published";
inline constexpr char kDisplayFps[] = "displayFps";
inline constexpr char kSourceFps[] = "sourceFps";
inline constexpr char kReceiveDisplayMs[] = "receiveDisplayMs";
inline constexpr char kAdaptiveBitrate[] = "adaptiveBitrate";
inline constexpr char kAdaptiveFps[] = "adaptiveFps";
inline constexpr char kAdaptiveAvailable[] = "adaptiveAvailable";
inline constexpr char kAdaptiveEnabled[] = "adaptiveEnabled";
inline constexpr char kAdaptiveError[] = "adaptiveError";
inline constexpr char kMonitorsAvailable[] = "monitorsAvailable";
inline constexpr char kSelectedMonitor[] = "selectedMonitor";
inline constexpr char kMonitors[] = "monitors";
inline constexpr char kAudioAvailable[] = "audioAvailable";
inline constexpr char kAudioGranted[] = "audioGranted";
inline constexpr char kAudioActive[] = "audioActive";
inline constexpr char kAudioMuted[] = "audioMuted";
inline constexpr char kAudioError[] = "audioError";
inline constexpr char kAudioVolume[] = "audioVolume";
inline constexpr char kAudioCodec[] = "audioCodec";
inline constexpr char kAudioBytes[] = "audioBytes";
inline constexpr char kAudioPackets[] = "audioPackets";
inline constexpr char kAudioDropped[] = "audioDropped";
inline constexpr char kClipboardAvailable[] = "clipboardAvailable";
inline constexpr char kSystemKeysAvailable[] = "systemKeysAvailable";
inline constexpr char kUserActionsAvailable[] = "userActionsAvailable";
inline constexpr char kUserActionPending[] = "userActionPending";
inline constexpr char kUserActionError[] = "userActionError";
inline constexpr char kUserActionCompleted[] = "userActionCompleted";
inline constexpr char kSystemError[] = "systemError";
inline constexpr char kCursorAvailable[] = "cursorAvailable";
inline constexpr char kClipboardGranted[] = "clipboardGranted";
inline constexpr char kClipboardSending[] = "clipboardSending";
inline constexpr char kClipboardReceiving[] = "clipboardReceiving";
inline constexpr char kClipboardError[] = "clipboardError";
// Why this side's latest copy was not sent (too long); empty once a later one
// within the limit was made, sent or not.
inline constexpr char kClipboardNotSent[] = "clipboardNotSent";
inline constexpr char kConsumed[] = "consumed";
inline constexpr char kError[] = "error";
inline constexpr char kDetail[] = "detail";
}  // namespace key

// Every key of the "status" answer, in the order the runner fills it.
inline constexpr std::array<std::string_view, 103> kStatusKeys = {
    key::kPasswordAvailable,
    key::kPasswordPending,
    key::kAccessError,
    key::kAuthorization,
    key::kPublicKey,
    key::kWanId,
    key::kPeerIdentity,
    key::kSelectedIcePath,
    key::kLocalCode,
    key::kLocalIdentity,
    key::kProfilePath,
    key::kWallpaperError,
    key::kUserProtection,
    key::kUserProtectionText,
    key::kPeerCode,
    key::kRequestId,
    key::kRecentDevices,
    key::kListening,
    key::kReceiveRequests,
    key::kFullscreen,
    key::kCanRetryInitialize,
    key::kPhase,
    key::kRole,
    key::kFailurePhase,
    key::kComparison,
    key::kLocalConfirmed,
    key::kPeerConfirmed,
    key::kCanConfirm,
    key::kCanApprove,
    key::kControlPhase,
    key::kControlGeneration,
    key::kCanRequestControl,
    key::kCanGrantControl,
    key::kCanRevokeControl,
    key::kControlGranted,
    key::kControlPermitted,
    key::kInputArmed,
    key::kInputAwaitingPointer,
    key::kHotkeyAvailable,
    key::kInputError,
    key::kInputSent,
    key::kInputApplied,
    key::kTextureId,
    key::kVideoWidth,
    key::kVideoHeight,
    key::kVideoFps,
    key::kSourceMaxFps,
    key::kDisplayHz,
    key::kPresentationTargetFps,
    key::kInterpolationSkipped,
    key::kInterpolationWorkMs,
    key::kInterpolationError,
    key::kVideoPreset,
    key::kQualityAvailable,
    key::kQualityPending,
    key::kQualityError,
    key::kCaptured,
    key::kSent,
    key::kReceived,
    key::kIncompleteFrames,
    key::kRecoveryRequests,
    key::kVideoBacklogDrops,
    key::kCoreReason,
    key::kDecoded,
    key::kPublished,
    key::kDisplayFps,
    key::kSourceFps,
    key::kReceiveDisplayMs,
    key::kAdaptiveBitrate,
    key::kAdaptiveFps,
    key::kAdaptiveAvailable,
    key::kAdaptiveEnabled,
    key::kAdaptiveError,
    key::kMonitorsAvailable,
    key::kSelectedMonitor,
    key::kMonitors,
    key::kAudioAvailable,
    key::kAudioGranted,
    key::kAudioActive,
    key::kAudioMuted,
    key::kAudioError,
    key::kAudioVolume,
    key::kAudioCodec,
    key::kAudioBytes,
    key::kAudioPackets,
    key::kAudioDropped,
    key::kClipboardAvailable,
    key::kSystemKeysAvailable,
    key::kUserActionsAvailable,
    key::kUserActionPending,
    key::kUserActionError,
    key::kUserActionCompleted,
    key::kSystemPermissions,
    key::kSystemError,
    key::kCursorAvailable,
    key::kClipboardGranted,
    key::kClipboardSending,
    key::kClipboardReceiving,
    key::kClipboardError,
    key::kClipboardNotSent,
    key::kConsumed,
    key::kError,
    key::kDetail,
};

// The session core's close reasons ("coreReason") that say who ended a
// session (the engine's RcResultCode values).
namespace core_reason {
inline constexpr std::int64_t kPeerRejected = 12;
inline constexpr std::int64_t kStoppedLocally = 14;
inline constexpr std::int64_t kConnectionLost = 15;
inline constexpr std::int64_t kPeerStopped = 16;
}  // namespace core_reason

}  // namespace lan

namespace desktop {

inline constexpr char kChannel[] = "zerav.desktop";

namespace method {
// Called by the app.
inline constexpr char kVersion[] = "version";
inline constexpr char kVerifyRelease[] = "verifyRelease";
inline constexpr char kInstallUpdate[] = "installUpdate";
inline constexpr char kQuit[] = "quit";
inline constexpr char kChooseDeviceImage[] = "chooseDeviceImage";
inline constexpr char kChooseHistoryExport[] = "chooseHistoryExport";
// Called by the runner: the main window was hidden to the tray or shown.
inline constexpr char kVisibility[] = "visibility";
}  // namespace method

namespace key {
// "version" answers version and build, and packageManaged true for a copy
// that its package manager updates; a release for "verifyRelease" and
// "installUpdate" is version, build, size, sha256, filename and signature;
// "installUpdate" adds path and profile.
inline constexpr char kVersion[] = "version";
inline constexpr char kBuild[] = "build";
inline constexpr char kPackageManaged[] = "packageManaged";
inline constexpr char kSize[] = "size";
inline constexpr char kSha256[] = "sha256";
inline constexpr char kFilename[] = "filename";
inline constexpr char kSignature[] = "signature";
inline constexpr char kPath[] = "path";
inline constexpr char kProfile[] = "profile";
}  // namespace key

}  // namespace desktop

namespace local_media {

inline constexpr char kChannel[] = "remote.local_media";

namespace method {
inline constexpr char kStart[] = "start";
inline constexpr char kStatus[] = "status";
inline constexpr char kStop[] = "stop";
inline constexpr char kClose[] = "close";
}  // namespace method

namespace key {
// Arguments of "start".
inline constexpr char kBackend[] = "backend";
inline constexpr char kWidth[] = "width";
inline constexpr char kFps[] = "fps";
inline constexpr char kFixture[] = "fixture";
inline constexpr char kReport[] = "report";
inline constexpr char kInterpolate[] = "interpolate";
inline constexpr char kPresentationFps[] = "presentationFps";
// Arguments of "stop": the app's own frame times for the preview report.
inline constexpr char kUiBuildP95Ms[] = "ui_build_p95_ms";
inline constexpr char kUiRasterP95Ms[] = "ui_raster_p95_ms";
// The "status" answer (also the answer of "stop").
inline constexpr char kRunning[] = "running";
inline constexpr char kError[] = "error";
inline constexpr char kCaptured[] = "captured";
inline constexpr char kDecoded[] = "decoded";
inline constexpr char kConsumed[] = "consumed";
inline constexpr char kGpuFrames[] = "gpuFrames";
inline constexpr char kEncoder[] = "encoder";
inline constexpr char kAdapter[] = "adapter";
inline constexpr char kTextureP95Ms[] = "textureP95Ms";
inline constexpr char kCallbackP95Ms[] = "callbackP95Ms";
inline constexpr char kCpuCores[] = "cpuCores";
}  // namespace key

}  // namespace local_media

}  // namespace contract
