package com.daderevadu.client.launcherfx;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Paths;
import java.util.Arrays;

/**
 * The client of the warm-start benchmark (bench/warmstart.sh). The launcher
 * phase ("-launcher") returns at once; the game phase notes the wall-clock
 * time at which it was reached and ends the process, the launcher's or the
 * plain "java -cp" one alike. The time, in milliseconds since the epoch,
 * goes to the file that MORV_BENCH_STAMP names, or to standard output as
 * "warmstart: <millis>" when that is unset.
 */
public final class MorvLaunchWrapper {
    public static void main(String[] args) throws IOException {
        if (Arrays.asList(args).contains("-launcher")) return;
        long now = System.currentTimeMillis();
        String stamp = System.getenv("MORV_BENCH_STAMP");
        if (stamp == null || stamp.isEmpty()) {
            System.out.println("warmstart: " + now);
        } else {
            Files.write(Paths.get(stamp), Long.toString(now).getBytes(StandardCharsets.US_ASCII));
        }
        System.exit(0);
    }
}
