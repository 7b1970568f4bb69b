// Stand-ins for a Java runtime's library in the VM host's tests: they load
// like one but cannot make a VM. Built as loadable modules only for tests.
#include <jni.h>

#ifdef FAKE_RUNTIME_REFUSES
// Exports the JNI entry point, which refuses as a runtime does that cannot
// reserve its heap.
extern "C" JNIEXPORT jint JNICALL JNI_CreateJavaVM(JavaVM** vm, void** env, void*) {
  *vm = nullptr;
  *env = nullptr;
  return JNI_ENOMEM;
}
#else
// A library without the JNI entry point.
extern "C" JNIEXPORT int fakeRuntimeWithoutJni() { return 0; }
#endif
