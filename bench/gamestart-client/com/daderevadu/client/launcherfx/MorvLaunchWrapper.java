package com.daderevadu.client.launcherfx;

import java.awt.BorderLayout;
import java.awt.event.WindowAdapter;
import java.awt.event.WindowEvent;
import java.io.IOException;
import java.io.UncheckedIOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Paths;
import java.util.Arrays;
import javax.swing.JButton;
import javax.swing.JFrame;
import javax.swing.JPanel;
import javax.swing.JScrollPane;
import javax.swing.JSplitPane;
import javax.swing.JTable;
import javax.swing.JTree;
import javax.swing.SwingUtilities;
import javax.swing.tree.DefaultMutableTreeNode;

/**
 * The client of the game-start benchmark (bench/gamestart.sh): a game's
 * first window. The launcher phase ("-launcher") returns at once; the game
 * phase builds a frame with a table, a tree and buttons, shows it, notes the
 * wall-clock time at which the window was opened and ends the process, the
 * launcher's or a plain "java -cp" one alike. The time, in milliseconds since
 * the epoch, goes to the file that MORV_BENCH_STAMP names, or to standard
 * output as "gamestart: <millis>" when that is unset.
 */
public final class MorvLaunchWrapper {
    public static void main(String[] args) throws Exception {
        if (Arrays.asList(args).contains("-launcher")) return;
        SwingUtilities.invokeLater(MorvLaunchWrapper::showWindow);
    }

    private static void showWindow() {
        JFrame frame = new JFrame("Morv Radiza");
        frame.setDefaultCloseOperation(JFrame.EXIT_ON_CLOSE);

        String[] columns = {"Name", "Level", "Guild", "Zone", "Online"};
        Object[][] rows = new Object[40][];
        for (int row = 0; row < rows.length; ++row)
            rows[row] = new Object[] {"Player " + row, row % 60, "Guild " + row % 7, "Zone " + row % 12, row % 3 == 0};
        JTable table = new JTable(rows, columns);
        table.setAutoCreateRowSorter(true);

        DefaultMutableTreeNode world = new DefaultMutableTreeNode("World");
        for (int region = 0; region < 6; ++region) {
            DefaultMutableTreeNode node = new DefaultMutableTreeNode("Region " + region);
            for (int zone = 0; zone < 5; ++zone) node.add(new DefaultMutableTreeNode("Zone " + region + "." + zone));
            world.add(node);
        }
        JTree tree = new JTree(world);
        tree.expandRow(1);

        JPanel buttons = new JPanel();
        for (String label : new String[] {"Play", "Options", "Friends", "Quit"}) buttons.add(new JButton(label));

        frame.getContentPane().add(
                new JSplitPane(JSplitPane.HORIZONTAL_SPLIT, new JScrollPane(tree), new JScrollPane(table)),
                BorderLayout.CENTER);
        frame.getContentPane().add(buttons, BorderLayout.SOUTH);
        frame.addWindowListener(new WindowAdapter() {
            @Override
            public void windowOpened(WindowEvent event) {
                note(System.currentTimeMillis());
                System.exit(0);
            }
        });
        frame.setSize(800, 500);
        frame.setVisible(true);
    }

    private static void note(long now) {
        String stamp = System.getenv("MORV_BENCH_STAMP");
        if (stamp == null || stamp.isEmpty()) {
            System.out.println("gamestart: " + now);
            return;
        }
        try {
            Files.write(Paths.get(stamp), Long.toString(now).getBytes(StandardCharsets.US_ASCII));
        } catch (IOException e) {
            throw new UncheckedIOException(e);
        }
    }
}
