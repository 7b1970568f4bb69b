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
 * throws instead, and without either it just returns. With
 * -Dmorv.test.holdUntil=FILE the game phase first waits for FILE, then reads
 * a class file from its own jar and records "jar-readable=true|false".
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
        String holdUntil = System.getProperty("morv.test.holdUntil");
        if (!launcherPhase && holdUntil != null) {
            // A game that runs on while another start updates its jar: once
            // the file appears, it reads a class file from the jar it was
            // started from, as a game loading a class late would.
            for (int i = 0; i < 1200 && !Files.exists(Paths.get(holdUntil)); ++i) {
                try {
                    Thread.sleep(50);
                } catch (InterruptedException e) {
                    break;
                }
            }
            boolean readable;
            try (java.io.InputStream in = MorvLaunchWrapper.class.getResourceAsStream(
                    "/com/daderevadu/client/launcherfx/MorvLaunchWrapper.class")) {
                readable = in != null && in.readAllBytes().length > 0;
            } catch (Throwable error) {
                readable = false;
            }
            try (PrintWriter out = new PrintWriter(new FileWriter(record, true))) {
                out.println("jar-readable=" + readable);
            }
        }
        if (!launcherPhase) {
            if (System.getProperty("morv.test.throw") != null) throw new IllegalStateException("the game failed");
            String exit = System.getProperty("morv.test.exit");
            if (exit != null) System.exit(Integer.parseInt(exit));
        }
    }
}
