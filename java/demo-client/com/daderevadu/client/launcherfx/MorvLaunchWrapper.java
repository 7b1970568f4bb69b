package com.daderevadu.client.launcherfx;

import java.awt.BorderLayout;
import java.awt.Color;
import java.awt.Font;
import java.io.IOException;
import java.io.InputStream;
import java.lang.management.ManagementFactory;
import java.nio.charset.StandardCharsets;
import java.util.Arrays;
import java.util.regex.Matcher;
import java.util.regex.Pattern;
import javax.swing.BorderFactory;
import javax.swing.JFrame;
import javax.swing.JLabel;
import javax.swing.JTextArea;
import javax.swing.SwingUtilities;
import javax.swing.Timer;
import javax.swing.WindowConstants;

/**
 * A stand-in game client for the demo. The launcher phase ("-launcher")
 * returns at once; the game phase opens a small window that shows which
 * client this is, the arguments it got and the JVM options that reached it,
 * with paths below the home folder written as "~/...", as players know them.
 * With MORV_DEMO_AUTOCLOSE=N in the environment the client ends the process
 * after N seconds.
 */
public final class MorvLaunchWrapper {
    public static void main(String[] args) throws Exception {
        if (Arrays.asList(args).contains("-launcher")) {
            System.out.println("demo client: launcher phase, args " + Arrays.toString(args));
            return;
        }
        String client = clientName();
        String options = String.join("\n  ", ManagementFactory.getRuntimeMXBean().getInputArguments());
        String text = homeAsTilde("Client: " + client
                + "\nArguments: " + Arrays.toString(args)
                + "\nJVM options:\n  " + options);
        System.out.println("demo client: game phase of " + client);
        SwingUtilities.invokeAndWait(() -> show(client, text));

        String autoClose = System.getenv("MORV_DEMO_AUTOCLOSE");
        if (autoClose != null && !autoClose.isEmpty()) {
            Timer timer = new Timer(Integer.parseInt(autoClose) * 1000, event -> {
                System.out.println("demo client: closing after " + autoClose + " s");
                System.exit(0);
            });
            timer.setRepeats(false);
            timer.start();
        }
    }

    private static void show(String client, String text) {
        JFrame frame = new JFrame("Morv Radiza - " + client);
        frame.setDefaultCloseOperation(WindowConstants.EXIT_ON_CLOSE);
        JLabel title = new JLabel("Morv Radiza: " + client);
        title.setFont(title.getFont().deriveFont(Font.BOLD, 20f));
        title.setForeground(new Color(0xE8D9A8));
        title.setBorder(BorderFactory.createEmptyBorder(12, 12, 6, 12));
        JTextArea details = new JTextArea(text);
        details.setEditable(false);
        details.setBackground(new Color(0x16263A));
        details.setForeground(new Color(0xD8E2EA));
        details.setFont(new Font(Font.MONOSPACED, Font.PLAIN, 12));
        details.setBorder(BorderFactory.createEmptyBorder(6, 12, 12, 12));
        frame.getContentPane().setBackground(new Color(0x16263A));
        frame.getContentPane().add(title, BorderLayout.NORTH);
        frame.getContentPane().add(details, BorderLayout.CENTER);
        frame.setSize(560, 300);
        frame.setLocationRelativeTo(null);
        frame.setVisible(true);
    }

    /**
     * The text with every path that starts at the home folder ($HOME, as the
     * shell knows it) written from "~" on. A path starts at the start of the
     * text, after a blank, "=" or ":" (path lists).
     */
    static String homeAsTilde(String text) {
        String home = System.getenv("HOME");
        if (home == null || home.isEmpty()) home = System.getProperty("user.home", "");
        home = home.replaceAll("/+$", "");
        if (home.isEmpty()) return text;
        Pattern path = Pattern.compile("(?<![^\\s=:])" + Pattern.quote(home) + "(?=/|$|[\\s:])");
        return path.matcher(text).replaceAll(Matcher.quoteReplacement("~"));
    }

    /** Each demo jar carries its client's name as a resource. */
    private static String clientName() throws IOException {
        try (InputStream in = MorvLaunchWrapper.class.getResourceAsStream("/client-name.txt")) {
            return in == null ? "unknown" : new String(in.readAllBytes(), StandardCharsets.UTF_8).trim();
        }
    }
}
