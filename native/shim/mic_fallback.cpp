// Answers "no microphone" until the capture shim's own wexo_mic_available is linked in; that definition
// takes the place of this weak one.

extern "C" __attribute__((weak)) int wexo_mic_available(void) {
  return 0;
}
