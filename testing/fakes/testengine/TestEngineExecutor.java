// A stand-in for the Java test engine, for tests of the client's launch: it records how it was
// started (program, arguments, class path, working folder, environment) as
// "<CV_SESSION_ID>.java.json" in FAKE_AGENT_DUMP_DIR (a run without a session id: "<CV_EXEC_UUID>
// .java.json", with the text of the payload file named in CV_PAYLOAD_PATH as "payload"), writes
// "ready" to its standard error, and then exits 0, or with the status a payload names as
// "fakeEngineExit": N, or with FAKE_ENGINE_WAIT=true waits until it is interrupted (the JVM then
// ends with the interrupt's status).
package com.corvalt.testengine.executor;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.StandardCopyOption;
import java.util.Map;
import java.util.TreeMap;
import java.util.regex.Matcher;
import java.util.regex.Pattern;

public final class TestEngineExecutor {
  private TestEngineExecutor() {}

  private static String quote(String s) {
    StringBuilder b = new StringBuilder("\"");
    for (int i = 0; i < s.length(); i++) {
      char c = s.charAt(i);
      switch (c) {
        case '"': b.append("\\\""); break;
        case '\\': b.append("\\\\"); break;
        case '\n': b.append("\\n"); break;
        case '\r': b.append("\\r"); break;
        case '\t': b.append("\\t"); break;
        default:
          if (c < 0x20) {
            b.append(String.format("\\u%04x", (int) c));
          } else {
            b.append(c);
          }
      }
    }
    return b.append('"').toString();
  }

  private static String array(String[] items) {
    StringBuilder b = new StringBuilder("[");
    for (int i = 0; i < items.length; i++) {
      if (i > 0) b.append(',');
      b.append(quote(items[i]));
    }
    return b.append(']').toString();
  }

  public static void main(String[] args) throws IOException, InterruptedException {
    java.time.Instant entered = java.time.Instant.now();
    ProcessHandle.Info info = ProcessHandle.current().info();
    StringBuilder out = new StringBuilder("{");
    // When main was entered (epoch nanoseconds), for the launch benchmark.
    out.append("\"mainNs\":").append(entered.getEpochSecond() * 1_000_000_000L + entered.getNano());
    out.append(',');
    out.append("\"command\":").append(quote(info.command().orElse(""))).append(',');
    out.append("\"arguments\":").append(array(info.arguments().orElse(new String[0]))).append(',');
    out.append("\"mainArgs\":").append(array(args)).append(',');
    out.append("\"classPath\":").append(quote(System.getProperty("java.class.path"))).append(',');
    out.append("\"cwd\":").append(quote(Paths.get("").toAbsolutePath().toString())).append(',');
    out.append("\"pid\":").append(ProcessHandle.current().pid()).append(',');
    out.append("\"env\":{");
    boolean first = true;
    for (Map.Entry<String, String> e : new TreeMap<>(System.getenv()).entrySet()) {
      if (!first) out.append(',');
      first = false;
      out.append(quote(e.getKey())).append(':').append(quote(e.getValue()));
    }
    out.append('}');
    String payloadPath = System.getenv("CV_PAYLOAD_PATH");
    String payload = null;
    if (payloadPath != null && !payloadPath.isEmpty()) {
      payload = new String(Files.readAllBytes(Paths.get(payloadPath)), StandardCharsets.UTF_8);
      out.append(",\"payload\":").append(quote(payload));
    }
    out.append('}');

    String dir = System.getenv("FAKE_AGENT_DUMP_DIR");
    if (dir != null && !dir.isEmpty()) {
      String id = System.getenv().getOrDefault("CV_SESSION_ID", "");
      if (id.isEmpty()) id = System.getenv().getOrDefault("CV_EXEC_UUID", "");
      Path target = Paths.get(dir, id + ".java.json");
      Path tmp = Paths.get(dir, id + ".java.json.tmp");
      Files.write(tmp, out.toString().getBytes(StandardCharsets.UTF_8));
      Files.move(tmp, target, StandardCopyOption.REPLACE_EXISTING, StandardCopyOption.ATOMIC_MOVE);
    }
    System.err.println("ready");
    System.err.flush();
    if ("true".equals(System.getenv("FAKE_ENGINE_WAIT"))) {
      Thread.sleep(Long.MAX_VALUE);
    }
    if (payload != null) {
      Matcher m = Pattern.compile("\"fakeEngineExit\"\\s*:\\s*(\\d+)").matcher(payload);
      if (m.find()) System.exit(Integer.parseInt(m.group(1)));
    }
  }
}
