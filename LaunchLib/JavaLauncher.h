// Hosts a Java VM inside the launcher's own process: finds the Java
// runtime's library, loads it, creates a VM through the JNI invocation API
// and runs the static main(String[]) of a class, first on a thread of its own
// (the launcher phase, with the extra argument "-launcher") and then on the
// caller's thread (the game phase).
//
// Threads: the owner (the GUI thread in the launcher) configures the object,
// calls Initialize and StartProgram, polls IsLauncherDone and later runs
// startJava(false). The VM thread runs startJava(true). No lock is taken:
// the parameters, the settings record and the done callback must not change
// once StartProgram has been called. The owner may instead have another
// thread of its own configure the object, Initialize it and CreateVm, and
// take it over once that thread is done (joined, or a future fulfilled).
//
// A process can hold one Java VM only, and this class never destroys it nor
// unloads the runtime library: the VM lives until the process ends.
#pragma once

#include "LauncherParams.h"

#include <atomic>
#include <functional>
#include <string>
#include <vector>

// The JNI types as C++ <jni.h> declares them, so that users of this header
// need not see the JDK's headers.
struct JavaVM_;
typedef JavaVM_ JavaVM;
struct JNIEnv_;
typedef JNIEnv_ JNIEnv;

class LauncherSettings;

class JavaLauncher {
 public:
  // Keeps `settings` without owning it; the record must outlive this object.
  explicit JavaLauncher(LauncherSettings* settings);
  // Releases the parameters only: the VM, the runtime library and the VM
  // thread are left alone (the VM cannot be torn down and loaded again).
  ~JavaLauncher();
  JavaLauncher(const JavaLauncher&) = delete;
  JavaLauncher& operator=(const JavaLauncher&) = delete;

  void SetMainJAR(std::string jar);
  void SetMainClass(std::string mainClass);
  void SetLibraryPath(std::string path);
  void SetNativeLibraryPath(std::string path);
  void AddAdditionalPath(std::string path);
  // Copies `args` (nothing happens when they are our own cmdLineArgs).
  void SetCmdLineArgs(std::vector<std::string>& args);

  // Looks for the runtime's JVM library (platform::JvmLibraryName()) below
  // `folder`, depth first; the first match becomes the runtime library and
  // folder + "/bin" the runtime's bin folder. Without a match nothing
  // changes and nothing is printed.
  void FindRuntimePath(std::string folder);
  // The same for the data folder + "/runtime" (true) or + "/../runtime"
  // (false); prints the data folder on standard output first.
  void FindRuntimePath(bool insideDataFolder);
  // A string literal would otherwise pick the bool overload above.
  void FindRuntimePath(const char* folder) = delete;

  // Loads the runtime library (InitializeJavaRuntime), then sets the working
  // folder to the data folder, prints "Working Directory: <folder>" and adds
  // the main jar to the class path when it is there. False only when the
  // runtime library could not be found or loaded.
  bool Initialize();
  // The same with the data folder given (the launcher's own, which it
  // already knows) instead of Utility::ExePath().
  bool Initialize(const std::string& dataFolder);
  // Loads the runtime library: "Failed to find jvm installation." on
  // standard output when there is none (also whenever the settings override
  // the Java path), "Failed to load jvm.dll" on standard error when dlopen
  // refuses it. Prints "Runtime path: <path>" before loading.
  bool InitializeJavaRuntime();
  // Appends workingDirectory + "/" + mainJar when that file lies directly in
  // the working folder (an absolute mainJar is appended as it is).
  void FindMainJar(std::vector<std::string>& list);
  // Appends the "*.jar" entries of the working folder that `list` lacks.
  void FindLibraries(std::vector<std::string>& list);

  // 4 + the settings' jvmParams + one per verbose flag that is set. Only the
  // first 4 + jvmParams options are passed to the VM (and the extra options
  // below, which this count leaves out).
  int GetNumberOfOptions() const;
  // "-Djava.class.path=" followed by the jars joined with ":", then ":" +
  // workingDirectory + entry for each additional path.
  std::string CreateClasspathString() const;
  // The option texts given to the VM, in order: "-Dworkdir=", the class
  // path, "-Djava.library.path=", "-Djava.awt.headless=false", then the
  // settings' jvmParams unchanged.
  std::vector<std::string> CreateOptions() const;

  // Options the launcher adds for itself (the class cache's): passed to the
  // VM after CreateOptions(), neither counted by GetNumberOfOptions nor
  // printed, so that a launch without them is exactly as before. Set before
  // the VM is made.
  void SetExtraOptions(std::vector<std::string> options);
  const std::vector<std::string>& ExtraOptions() const { return extraOptions; }
  // The VM's exit hook (the JNI invocation option "exit"): called on the
  // VM's thread with the exit status when the game ends the process
  // (System.exit), after the VM's own work at its end; the process ends
  // when it returns. The VM lists the option among its input arguments as
  // "exit". Null (the default): no hook. Set before the VM is made.
  void SetExitHook(void (*hook)(int status));
  // Called on the thread that made the VM, right after it was made and
  // before any class of the client is loaded. Set before the VM is made.
  void SetVmCreatedCallback(std::function<void()> callback);

  // Creates the VM ahead of StartProgram, on the calling thread, from the
  // options above, and detaches that thread again; the launcher phase still
  // runs on the VM thread, which then attaches to this VM. Lets the owner
  // have the VM made on a thread of its choice while it is busy with
  // something else. Call at most once, after Initialize and before
  // StartProgram; the owner must make sure that StartProgram happens after
  // this returns (for example by joining the thread). False when no VM could
  // be made: a line goes to standard error, LauncherFailed() becomes true and
  // no startJava tries again (each ends as failed at once, without a line).
  // The VM made, the main class is loaded through the system class loader
  // but not initialised (no static initialiser or main of the client runs),
  // so that the launcher phase finds the jar open and the class parsed; a
  // class that cannot be loaded is left for the launcher phase to report.
  bool CreateVm();

  // Prints "Number of options: <count>" and starts the detached VM thread
  // (stack size: the soft stack limit when it is finite and not 0), which
  // runs startJava(true). Returns at once; false when the thread could not
  // be created (the launcher phase then never runs).
  bool StartProgram();

  // Creates the VM on the first call (from the options above), otherwise
  // attaches the calling thread to it; runs mainClass.main with cmdLineArgs
  // (+ "-launcher" when `launcherPhase`) and returns when main returns. A
  // Java exception left by main or by a failed lookup is printed on standard
  // error and cleared. Then detaches the thread, sets the done flag and
  // calls the done callback on this thread. When no VM can be created or
  // attached a line goes to standard error, LauncherFailed() becomes true,
  // and the done flag and callback follow all the same.
  void startJava(bool launcherPhase);

  // Blocks until the VM has no non-daemon thread left, then destroys it
  // (DestroyJavaVM), as the `java` command does after main returns. A game
  // that calls System.exit ends the process before this returns. False when
  // there is no VM or the VM refuses.
  bool WaitForVmEnd();
  // True when the last startJava's main ended by throwing.
  bool MainThrew() const;

  // True once a startJava has ended (any thread may ask).
  bool IsLauncherDone() const;
  // True once a startJava has ended without a usable VM (no
  // JNI_CreateJavaVM in the library, creation or attach refused).
  bool LauncherFailed() const;
  // Why the runtime library did not load (the dynamic loader's text) or
  // why no VM could be made or attached (the line printed on standard
  // error for it), for the launcher's log and message box; "" when nothing
  // failed or no more is known than that (no library found). Read it after
  // the failing call returned, or once IsLauncherDone.
  const std::string& FailureCause() const;
  // Called on the thread that ran startJava, right after the done flag has
  // been set, after every startJava. Set it before StartProgram.
  void SetLauncherDoneCallback(std::function<void()> callback);

  const LauncherParams& Params() const { return params; }
  const std::vector<std::string>& JarFiles() const { return jarFiles; }

 private:
  // Creates the VM or attaches to it; false (after a line on standard
  // error) when there is no usable VM for this thread.
  bool attachToVm(std::vector<std::string>& optionTexts);
  // CreateOptions() followed by the extra options: what the VM is made with.
  std::vector<std::string> vmOptionTexts() const;
  void runMain(bool launcherPhase);
  // Prints `line` on standard error and keeps it as the failure's cause;
  // false.
  bool refuse(const std::string& line);
  void loadMainClass();

  JavaVM* jvm = nullptr;
  JNIEnv* env = nullptr;
  LauncherParams params;
  LauncherSettings* settings = nullptr;
  void* jvmLibrary = nullptr;  // dlopen handle, never closed
  std::atomic<bool> launcherDone{false};
  std::vector<std::string> jarFiles;
  std::atomic<bool> launcherFailed{false};
  std::atomic<bool> mainThrew{false};
  bool vmRefused = false;
  std::string failureCause;  // CreateVm could not make the VM: no second attempt
  std::function<void()> doneCallback;
  std::vector<std::string> extraOptions;
  void (*exitHook)(int) = nullptr;
  std::function<void()> vmCreatedCallback;
};
