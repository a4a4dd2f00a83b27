// A Java Swing window with one text area that has the focus, as IDEs built on Swing show
// their editors. Prints "ready" once the area has the focus; its text is written to the
// file named first whenever it changes.
import java.awt.EventQueue;
import java.awt.event.WindowAdapter;
import java.awt.event.WindowEvent;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Paths;
import javax.swing.JFrame;
import javax.swing.JScrollPane;
import javax.swing.JTextArea;
import javax.swing.event.DocumentEvent;
import javax.swing.event.DocumentListener;

public class SwingArea {
    public static void main(String[] args) {
        EventQueue.invokeLater(() -> {
            JFrame frame = new JFrame("Swing text area");
            JTextArea area = new JTextArea(20, 60);
            area.getDocument().addDocumentListener(new DocumentListener() {
                void save() {
                    try {
                        Files.write(Paths.get(args[0]), area.getText().getBytes(StandardCharsets.UTF_8));
                    } catch (java.io.IOException e) {
                        System.err.println(e);
                    }
                }
                public void insertUpdate(DocumentEvent e) { save(); }
                public void removeUpdate(DocumentEvent e) { save(); }
                public void changedUpdate(DocumentEvent e) { save(); }
            });
            frame.add(new JScrollPane(area));
            frame.setDefaultCloseOperation(JFrame.EXIT_ON_CLOSE);
            frame.addWindowListener(new WindowAdapter() {
                @Override
                public void windowOpened(WindowEvent e) {
                    area.requestFocusInWindow();
                    System.out.println("ready");
                    System.out.flush();
                }
            });
            frame.pack();
            frame.setVisible(true);
        });
    }
}
