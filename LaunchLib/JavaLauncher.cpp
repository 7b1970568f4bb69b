#include "JavaLauncher.h"

#include "LauncherSettings.h"
#include "Platform.h"
#include "Utility.h"

#include <dlfcn.h>
#include <jni.h>
#include <pthread.h>
#include <sys/resource.h>

#include <algorithm>
#include <exception>
#include <iostream>
#include <utility>

namespace {

using CreateJavaVmFunction = jint(JNICALL*)(JavaVM**, void**, void*);

void* startWrapper(void* launcher) {
  static_cast<JavaLauncher*>(launcher)->startJava(true);
  return nullptr;
}

// Thread attributes released on every path.
class ThreadAttributes {
 public:
  ThreadAttributes() { ok_ = pthread_attr_init(&attributes_) == 0; }
  ~ThreadAttributes() {
    if (ok_) pthread_attr_destroy(&attributes_);
  }
  ThreadAttributes(const ThreadAttributes&) = delete;
  ThreadAttributes& operator=(const ThreadAttributes&) = delete;

  bool ok() const { return ok_; }
  pthread_attr_t* get() { return &attributes_; }

 private:
  pthread_attr_t attributes_;
  bool ok_ = false;
};

// The local references made while main is prepared are freed together when
// this goes away, so repeated runs on a long-lived thread leak nothing.
class LocalFrame {
 public:
  LocalFrame(JNIEnv* env, jint capacity) : env_(env), pushed_(env->PushLocalFrame(capacity) == JNI_OK) {}
  ~LocalFrame() {
    if (pushed_) env_->PopLocalFrame(nullptr);
  }
  LocalFrame(const LocalFrame&) = delete;
  LocalFrame& operator=(const LocalFrame&) = delete;

  bool pushed() const { return pushed_; }

 private:
  JNIEnv* env_;
  bool pushed_;
};

// Prints a pending Java exception (its stack trace) on standard error and
// clears it, so that the thread can be detached cleanly and the next phase
// starts without it.
void reportPendingException(JNIEnv* env) {
  if (!env->ExceptionCheck()) return;
  env->ExceptionDescribe();
  env->ExceptionClear();
}

}  // namespace

JavaLauncher::JavaLauncher(LauncherSettings* settings) : settings(settings) {}

JavaLauncher::~JavaLauncher() = default;

void JavaLauncher::SetMainJAR(std::string jar) { params.mainJar = std::move(jar); }

void JavaLauncher::SetMainClass(std::string mainClass) { params.mainClass = std::move(mainClass); }

void JavaLauncher::SetLibraryPath(std::string path) { params.libraryPath = std::move(path); }

void JavaLauncher::SetNativeLibraryPath(std::string path) { params.nativeLibraryPath = std::move(path); }

void JavaLauncher::AddAdditionalPath(std::string path) { params.additionalPaths.push_back(std::move(path)); }

void JavaLauncher::SetCmdLineArgs(std::vector<std::string>& args) {
  if (&args != &params.cmdLineArgs) params.cmdLineArgs = args;
}

void JavaLauncher::FindRuntimePath(std::string folder) {
  std::vector<std::string> found;
  Utility::FindFiles(folder, platform::JvmLibraryName(), found, true, true);
  if (found.empty()) return;
  params.runtimeLibrary = found.front();
  params.runtimeBinDirectory = folder + "/bin";
}

void JavaLauncher::FindRuntimePath(bool insideDataFolder) {
  std::string folder = Utility::ExePath();
  std::cout << folder << std::endl;
  folder += insideDataFolder ? "/runtime" : "/../runtime";
  FindRuntimePath(folder);
}

bool JavaLauncher::Initialize() { return Initialize(Utility::ExePath()); }

bool JavaLauncher::Initialize(const std::string& dataFolder) {
  if (!InitializeJavaRuntime()) return false;
  params.workingDirectory = dataFolder;
  std::cout << "Working Directory: " << params.workingDirectory << std::endl;
  FindMainJar(jarFiles);
  return true;
}

bool JavaLauncher::InitializeJavaRuntime() {
  const std::string path = settings && settings->overrideDefaultJavaPath
                               ? Utility::GetJVMDllPath(settings->javaPath)
                               : params.runtimeLibrary;
  if (path.empty()) {
    std::cout << "Failed to find jvm installation." << std::endl;
    return false;
  }
  std::cout << "Runtime path: " << path << std::endl;
  jvmLibrary = dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL);
  if (!jvmLibrary) {
    const char* reason = dlerror();
    std::cerr << "Failed to load jvm.dll" << std::endl;
    if (reason) std::cerr << reason << std::endl;
    failureCause = reason ? reason : "";
    return false;
  }
  return true;
}

void JavaLauncher::FindMainJar(std::vector<std::string>& list) {
  Utility::FindFiles(params.workingDirectory, params.mainJar, list, true, false);
}

void JavaLauncher::FindLibraries(std::vector<std::string>& list) {
  std::vector<std::string> found;
  Utility::FindFiles(params.workingDirectory, "*.jar", found, false, false);
  const std::size_t known = list.size();
  for (const auto& jar : found) {
    bool listed = false;
    for (std::size_t index = 0; index < known && !listed; ++index) listed = list[index] == jar;
    if (!listed) list.push_back(jar);
  }
}

int JavaLauncher::GetNumberOfOptions() const {
  if (!settings) return 4;
  return 4 + static_cast<int>(settings->jvmParams.size()) + settings->verboseJni + settings->verboseGC +
         settings->verboseClass;
}

std::string JavaLauncher::CreateClasspathString() const {
  std::string classPath;
  for (std::size_t index = 0; index < jarFiles.size(); ++index) {
    if (index > 0) classPath += ":";
    classPath += jarFiles[index];
  }
  for (const auto& path : params.additionalPaths) classPath += ":" + params.workingDirectory + path;
  return "-Djava.class.path=" + classPath;
}

std::vector<std::string> JavaLauncher::CreateOptions() const {
  std::vector<std::string> options = {
      "-Dworkdir=" + params.workingDirectory,
      CreateClasspathString(),
      "-Djava.library.path=" + params.workingDirectory + params.nativeLibraryPath,
      "-Djava.awt.headless=false",
  };
  if (settings) options.insert(options.end(), settings->jvmParams.begin(), settings->jvmParams.end());
  return options;
}

void JavaLauncher::SetExtraOptions(std::vector<std::string> options) { extraOptions = std::move(options); }

void JavaLauncher::SetExitHook(void (*hook)(int status)) { exitHook = hook; }

void JavaLauncher::SetVmCreatedCallback(std::function<void()> callback) { vmCreatedCallback = std::move(callback); }

std::vector<std::string> JavaLauncher::vmOptionTexts() const {
  std::vector<std::string> texts = CreateOptions();
  texts.insert(texts.end(), extraOptions.begin(), extraOptions.end());
  return texts;
}

bool JavaLauncher::StartProgram() {
  std::cout << "Number of options: " << GetNumberOfOptions() << std::endl;

  rlimit stackLimit{};
  const bool haveLimit = getrlimit(RLIMIT_STACK, &stackLimit) == 0;

  ThreadAttributes attributes;
  if (!attributes.ok()) return false;
  pthread_attr_setscope(attributes.get(), PTHREAD_SCOPE_SYSTEM);
  pthread_attr_setdetachstate(attributes.get(), PTHREAD_CREATE_DETACHED);
  // An unlimited stack limit is no size; a size the system refuses leaves
  // the default stack in force.
  if (haveLimit && stackLimit.rlim_cur != 0 && stackLimit.rlim_cur != RLIM_INFINITY)
    pthread_attr_setstacksize(attributes.get(), stackLimit.rlim_cur);

  // Detached: nothing joins the VM thread, so its handle is not kept.
  pthread_t thread;
  return pthread_create(&thread, attributes.get(), startWrapper, this) == 0;
}

bool JavaLauncher::attachToVm(std::vector<std::string>& optionTexts) {
  if (jvm) {
    JNIEnv* attached = nullptr;
    const jint result = jvm->AttachCurrentThread(reinterpret_cast<void**>(&attached), nullptr);
    if (result != JNI_OK || !attached) {
      return refuse("Failed to attach to the Java VM (JNI error " + std::to_string(result) + ")");
    }
    env = attached;
    return true;
  }

  // A process gets one attempt at its VM: CreateVm has reported the failure.
  if (vmRefused) return false;
  if (!jvmLibrary) {
    return refuse("Cannot create the Java VM: no Java runtime library is loaded");
  }
  const auto createJavaVm = reinterpret_cast<CreateJavaVmFunction>(dlsym(jvmLibrary, "JNI_CreateJavaVM"));
  if (!createJavaVm) {
    return refuse("Cannot create the Java VM: " + params.runtimeLibrary + " has no JNI_CreateJavaVM");
  }

  // Room for the full option count, of which only the real options are
  // passed: the verbose flags are counted but make no option. The extra
  // options and the exit hook come on top of the count.
  std::vector<JavaVMOption> options(
      std::max(static_cast<std::size_t>(GetNumberOfOptions()), optionTexts.size()) + 1);
  for (std::size_t index = 0; index < optionTexts.size(); ++index) {
    options[index].optionString = optionTexts[index].data();
    options[index].extraInfo = nullptr;
  }
  std::size_t passed = optionTexts.size();
  char exitOption[] = "exit";
  if (exitHook) {
    // The invocation API's form of the hook: void (JNICALL *)(jint).
    static_assert(sizeof(jint) == sizeof(int), "the hook takes the exit status as a jint");
    options[passed].optionString = exitOption;
    options[passed].extraInfo = reinterpret_cast<void*>(exitHook);
    ++passed;
  }
  JavaVMInitArgs initArgs{};
  initArgs.version = JNI_VERSION_1_8;
  initArgs.options = options.data();
  initArgs.nOptions = static_cast<jint>(passed);
  initArgs.ignoreUnrecognized = JNI_TRUE;

  JavaVM* created = nullptr;
  JNIEnv* createdEnv = nullptr;
  const jint result = createJavaVm(&created, reinterpret_cast<void**>(&createdEnv), &initArgs);
  if (result != JNI_OK || !created || !createdEnv) {
    return refuse("Failed to create the Java VM (JNI error " + std::to_string(result) + ")");
  }
  jvm = created;
  env = createdEnv;
  if (vmCreatedCallback) vmCreatedCallback();
  return true;
}

void JavaLauncher::runMain(bool launcherPhase) {
  JNIEnv* const jni = env;
  // The references made here are freed when the frame goes, before the
  // thread is detached.
  LocalFrame frame(jni, 16);
  if (frame.pushed()) {
    const jclass mainClass = jni->FindClass(params.mainClass.c_str());
    std::vector<std::string> args = params.cmdLineArgs;
    if (launcherPhase) args.push_back("-launcher");

    const jmethodID main = mainClass ? jni->GetStaticMethodID(mainClass, "main", "([Ljava/lang/String;)V") : nullptr;
    if (main) {
      try {
        const jclass stringClass = jni->FindClass("java/lang/String");
        const jobjectArray array =
            stringClass ? jni->NewObjectArray(static_cast<jsize>(args.size()), stringClass, nullptr) : nullptr;
        bool filled = array != nullptr;
        for (std::size_t index = 0; filled && index < args.size(); ++index) {
          const jstring text = jni->NewStringUTF(args[index].c_str());
          filled = text != nullptr;
          if (filled) {
            jni->SetObjectArrayElement(array, static_cast<jsize>(index), text);
            jni->DeleteLocalRef(text);
          }
        }
        // A failed step above leaves its Java exception pending; it is
        // reported below instead of running main with a partial array.
        if (filled) jni->CallStaticVoidMethod(mainClass, main, array);
      } catch (const std::exception& error) {
        std::cerr << error.what() << std::endl;
      }
    }
  }
  mainThrew.store(jni->ExceptionCheck() == JNI_TRUE);
  reportPendingException(jni);
}

void JavaLauncher::loadMainClass() {
  JNIEnv* const jni = env;
  {
    LocalFrame frame(jni, 8);
    std::string binaryName = params.mainClass;
    std::replace(binaryName.begin(), binaryName.end(), '/', '.');
    const jclass loaderClass = frame.pushed() ? jni->FindClass("java/lang/ClassLoader") : nullptr;
    const jmethodID systemLoader =
        loaderClass ? jni->GetStaticMethodID(loaderClass, "getSystemClassLoader", "()Ljava/lang/ClassLoader;") : nullptr;
    const jmethodID loadClass =
        loaderClass ? jni->GetMethodID(loaderClass, "loadClass", "(Ljava/lang/String;)Ljava/lang/Class;") : nullptr;
    const jobject loader = systemLoader && loadClass ? jni->CallStaticObjectMethod(loaderClass, systemLoader) : nullptr;
    const jstring name = loader ? jni->NewStringUTF(binaryName.c_str()) : nullptr;
    if (name) jni->CallObjectMethod(loader, loadClass, name);
  }
  // Whatever went wrong here goes wrong again, and is reported, in the
  // launcher phase.
  jni->ExceptionClear();
}

void JavaLauncher::startJava(bool launcherPhase) {
  {
    // The texts outlive the VM's creation, which copies them.
    std::vector<std::string> optionTexts = vmOptionTexts();
    if (attachToVm(optionTexts)) {
      runMain(launcherPhase);
      jvm->DetachCurrentThread();
    } else {
      launcherFailed.store(true);
    }
  }
  // Once launcherDone is true the owner may go on (or even destroy this
  // object), so the callback is taken first and no member is touched after.
  const std::function<void()> callback = doneCallback;
  launcherDone.store(true);
  if (callback) callback();
}

bool JavaLauncher::CreateVm() {
  // The texts outlive the VM's creation, which copies them.
  std::vector<std::string> optionTexts = vmOptionTexts();
  if (!attachToVm(optionTexts)) {
    vmRefused = true;
    launcherFailed.store(true);
    return false;
  }
  loadMainClass();
  // The VM stays; this thread is only the one that happened to make it.
  jvm->DetachCurrentThread();
  env = nullptr;
  return true;
}

bool JavaLauncher::IsLauncherDone() const { return launcherDone.load(); }

bool JavaLauncher::LauncherFailed() const { return launcherFailed.load(); }

const std::string& JavaLauncher::FailureCause() const { return failureCause; }

bool JavaLauncher::refuse(const std::string& line) {
  std::cerr << line << std::endl;
  failureCause = line;
  return false;
}

void JavaLauncher::SetLauncherDoneCallback(std::function<void()> callback) { doneCallback = std::move(callback); }

bool JavaLauncher::WaitForVmEnd() { return jvm && jvm->DestroyJavaVM() == JNI_OK; }

bool JavaLauncher::MainThrew() const { return mainThrew.load(); }
