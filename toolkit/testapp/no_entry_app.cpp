// An app library without the entry point, for the engine's refusal test.
extern "C" int toolkit_test_unrelated_symbol() { return 7; }
