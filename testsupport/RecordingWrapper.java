package launchtest;

import java.io.IOException;
import java.io.UncheckedIOException;
import java.lang.management.ManagementFactory;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Paths;
import java.nio.file.StandardOpenOption;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;

/**
 * Stands in for the game client's wrapper class in the VM host's tests. Each
 * run of main appends what it was given to the file named by the property
 * launchtest.record: its arguments, the properties the launcher sets and the
 * options the VM was created with. Main returns normally, except that the
 * argument "throw" makes it throw after recording (an uncaught exception
 * handler records "uncaught" should the exception ever reach it), and
 * "exit=N" makes the game phase (a run without "-launcher") end the process
 * with status N. The class's initialisation is recorded too, with the
 * thread that ran it: a host that loads the class ahead must still leave
 * its initialisation to the launcher phase.
 */
public final class RecordingWrapper {
  static {
    record("initialised on " + Thread.currentThread().getName());
  }

  private RecordingWrapper() {}

  private static void record(String... lines) {
    try {
      Files.write(Paths.get(System.getProperty("launchtest.record")), Arrays.asList(lines), StandardCharsets.UTF_8,
          StandardOpenOption.CREATE, StandardOpenOption.APPEND);
    } catch (IOException e) {
      throw new UncheckedIOException(e);
    }
  }

  public static void main(String[] args) {
    List<String> lines = new ArrayList<>();
    lines.add("call");
    lines.add("thread " + Thread.currentThread().getName());
    for (String arg : args) {
      lines.add("arg " + arg);
    }
    for (String name : new String[] {"workdir", "java.class.path", "java.library.path", "java.awt.headless"}) {
      lines.add("property " + name + "=" + System.getProperty(name));
    }
    for (String option : ManagementFactory.getRuntimeMXBean().getInputArguments()) {
      lines.add("option " + option);
    }
    record(lines.toArray(new String[0]));

    List<String> given = Arrays.asList(args);
    if (given.contains("throw")) {
      // Reached only when the host leaves the exception pending as it detaches.
      Thread.setDefaultUncaughtExceptionHandler((thread, thrown) -> record("uncaught " + thrown));
      throw new IllegalStateException("thrown by the recording wrapper");
    }
    for (String arg : args) {
      if (arg.startsWith("exit=") && !given.contains("-launcher")) {
        System.exit(Integer.parseInt(arg.substring(5)));
      }
    }
  }
}
