// A stand-in for the Java agent of mode "java": it prints every system property whose name
// starts with "CV_" (one "name=value" line each, sorted, with backslash and line ends escaped)
// and its arguments, to the file FAKE_JAVA_AGENT_RECORD names (else to standard output), then
// ends with status 0, or stays up when FAKE_JAVA_AGENT_HOLD is "1". FAKE_JAVA_AGENT_SPAWN, when
// set, is a shell command run (and waited for) first: a test leaves a program behind with it,
// as the real agent's automation servers do.
package com.corvalt.agent;

import java.util.TreeMap;

public final class CorvaltAgent {
  private static String escape(String s) {
    return s.replace("\\", "\\\\").replace("\n", "\\n").replace("\r", "\\r");
  }

  public static void main(String[] args) throws Exception {
    String spawn = System.getenv("FAKE_JAVA_AGENT_SPAWN");
    if (spawn != null && !spawn.isEmpty()) {
      new ProcessBuilder("sh", "-c", spawn).inheritIO().start().waitFor();
    }
    TreeMap<String, String> props = new TreeMap<>();
    for (String name : System.getProperties().stringPropertyNames()) {
      if (name.startsWith("CV_")) props.put(name, System.getProperty(name));
    }
    StringBuilder out = new StringBuilder();
    for (var e : props.entrySet()) {
      out.append("prop ").append(e.getKey()).append('=').append(escape(e.getValue())).append('\n');
    }
    for (String a : args) out.append("arg ").append(escape(a)).append('\n');
    String record = System.getenv("FAKE_JAVA_AGENT_RECORD");
    if (record != null && !record.isEmpty()) {
      java.nio.file.Path tmp = java.nio.file.Paths.get(record + ".tmp");
      java.nio.file.Files.writeString(tmp, out);
      java.nio.file.Files.move(tmp, java.nio.file.Paths.get(record),
          java.nio.file.StandardCopyOption.ATOMIC_MOVE);
    } else {
      System.out.print(out);
      System.out.flush();
    }
    if ("1".equals(System.getenv("FAKE_JAVA_AGENT_HOLD"))) Thread.sleep(Long.MAX_VALUE);
  }
}
