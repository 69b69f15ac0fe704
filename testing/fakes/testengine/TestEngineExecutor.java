// A stand-in for the Java test engine, for tests of the client's launch: it records how it was
// started (program, arguments, class path, working folder, environment) as
// "<CV_SESSION_ID>.java.json" in FAKE_AGENT_DUMP_DIR (a run without a session id: "<CV_EXEC_UUID>
// .java.json", with the text of the payload file named in CV_PAYLOAD_PATH as "payload"), writes
// "ready" to its standard error, and then exits 0, or with the status a payload names as
// "fakeEngineExit": N, or with FAKE_ENGINE_WAIT=true waits until it is interrupted (the JVM then
// ends with the interrupt's status).
//
// Like the real engine it reports its run to the web application itself: for every
// "testCaseResultId" of the payload it sends PUT <CV_APP_SERVER_URL>/api/agents/v2/
// test_case_results/<id> with the run's bearer token (envSettings.jwtApiKey) and the result
// SUCCESS (or the payload's "fakeEngineResult"), before it writes its record. A post that fails or
// is refused ends it with status 1, as an engine that could not report its run.
package com.corvalt.testengine.executor;

import java.io.IOException;
import java.net.URI;
import java.net.http.HttpClient;
import java.net.http.HttpRequest;
import java.net.http.HttpResponse;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.StandardCopyOption;
import java.time.Duration;
import java.util.ArrayList;
import java.util.List;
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

  private static String first(String text, String regex) {
    Matcher m = Pattern.compile(regex).matcher(text);
    return m.find() ? m.group(1) : null;
  }

  // Posts the result of every test case the payload names; an error text, or null when all were
  // accepted.
  private static String postResults(String payload) {
    String base = System.getenv().getOrDefault("CV_APP_SERVER_URL", "");
    List<String> ids = new ArrayList<>();
    Matcher m = Pattern.compile("\"testCaseResultId\"\\s*:\\s*(\\d+)").matcher(payload);
    while (m.find()) ids.add(m.group(1));
    if (ids.isEmpty()) return null;
    if (base.isEmpty()) return "CV_APP_SERVER_URL is not set";
    while (base.endsWith("/")) base = base.substring(0, base.length() - 1);
    String token = first(payload, "\"jwtApiKey\"\\s*:\\s*\"([^\"]*)\"");
    String envRun = first(payload, "\"environmentResultId\"\\s*:\\s*(\\d+)");
    String result = first(payload, "\"fakeEngineResult\"\\s*:\\s*\"([A-Z_]+)\"");
    HttpClient client = HttpClient.newBuilder()
                             .version(HttpClient.Version.HTTP_1_1)
                             .connectTimeout(Duration.ofSeconds(10))
                             .build();
    for (String id : ids) {
      String body = "{\"id\":" + id + ",\"envRunId\":" + (envRun == null ? "0" : envRun)
          + ",\"result\":" + quote(result == null ? "SUCCESS" : result) + ",\"message\":\"\"}";
      HttpRequest.Builder req =
          HttpRequest.newBuilder(URI.create(base + "/api/agents/v2/test_case_results/" + id))
              .timeout(Duration.ofSeconds(30))
              .header("Content-Type", "application/json")
              .PUT(HttpRequest.BodyPublishers.ofString(body));
      if (token != null && !token.isEmpty()) req.header("Authorization", "Bearer " + token);
      try {
        HttpResponse<String> resp = client.send(req.build(), HttpResponse.BodyHandlers.ofString());
        if (resp.statusCode() / 100 != 2) {
          return "updating test case result " + id + ": status " + resp.statusCode();
        }
      } catch (IOException | InterruptedException e) {
        return "updating test case result " + id + ": " + e;
      }
    }
    return null;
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
    String postError = payload == null ? null : postResults(payload);
    if (postError != null) out.append(",\"postError\":").append(quote(postError));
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
    if (postError != null) {
      System.err.println("could not report the run: " + postError);
      System.exit(1);
    }
    if ("true".equals(System.getenv("FAKE_ENGINE_WAIT"))) {
      Thread.sleep(Long.MAX_VALUE);
    }
    if (payload != null) {
      Matcher m = Pattern.compile("\"fakeEngineExit\"\\s*:\\s*(\\d+)").matcher(payload);
      if (m.find()) System.exit(Integer.parseInt(m.group(1)));
    }
  }
}
