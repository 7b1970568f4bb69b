package com.daderevadu.client.launcherfx;

import java.io.FileWriter;
import java.io.IOException;
import java.io.PrintWriter;
import java.nio.file.Files;
import java.nio.file.Paths;
import java.util.Arrays;

/**
 * The client wrapper the end-to-end tests launch. Each run of main appends
 * one line to the file named by -Dmorv.test.record (the option comes from the
 * manifest's "jvmArgs", so its arrival proves that they reach the VM):
 *
 *   phase=launcher|game args=[...] workdir=... classpath=... librarypath=... headless=... extra=...
 *
 * The game phase ends the process with System.exit(-Dmorv.test.exit), the
 * way a real client ends the process that hosts it; with -Dmorv.test.throw it
 * throws instead, and without either it just returns.
 */
public final class MorvLaunchWrapper {
    /** True when the calling native thread is the process's first thread (the launcher's GUI thread). */
    private static boolean onProcessMainThread() throws IOException {
        String self = Files.readSymbolicLink(Paths.get("/proc/thread-self")).toString();  // "pid/task/tid"
        String[] parts = self.split("/");
        return parts.length == 3 && parts[0].equals(parts[2]);
    }

    public static void main(String[] args) throws IOException {
        boolean launcherPhase = Arrays.asList(args).contains("-launcher");
        String line = "phase=" + (launcherPhase ? "launcher" : "game")
                + " args=" + Arrays.toString(args)
                + " workdir=" + System.getProperty("workdir")
                + " classpath=" + System.getProperty("java.class.path")
                + " librarypath=" + System.getProperty("java.library.path")
                + " headless=" + System.getProperty("java.awt.headless")
                + " extra=" + System.getProperty("morv.test.extra")
                + " mainthread=" + onProcessMainThread();
        String record = System.getProperty("morv.test.record");
        if (record != null) {
            try (PrintWriter out = new PrintWriter(new FileWriter(record, true))) {
                out.println(line);
            }
        } else {
            System.out.println(line);
        }
        if (!launcherPhase) {
            if (System.getProperty("morv.test.throw") != null) throw new IllegalStateException("the game failed");
            String exit = System.getProperty("morv.test.exit");
            if (exit != null) System.exit(Integer.parseInt(exit));
        }
    }
}
