// Defaults for sanitizer builds of the test programs (unused otherwise); options
// given in ASAN_OPTIONS / TSAN_OPTIONS still take precedence.

// Fast DDS 2.9 deletes its writers through a base class of another size.
extern "C" const char* __asan_default_options()
{
    return "new_delete_type_mismatch=0";
}

// What TSan reports inside the uninstrumented Fast DDS: see tsan.supp.
extern "C" const char* __tsan_default_options()
{
    return "suppressions=" KRELLIX_TSAN_SUPPRESSIONS;
}
