// A stand-in for the Java agent of mode "java": it prints every system property whose name
// starts with "CV_" (one "name=value" line each, sorted, with backslash and line ends escaped)
// and its arguments, then ends with status 0.
package com.corvalt.agent;

import java.util.TreeMap;

public final class CorvaltAgent {
  private static String escape(String s) {
    return s.replace("\\", "\\\\").replace("\n", "\\n").replace("\r", "\\r");
  }

  public static void main(String[] args) {
    TreeMap<String, String> props = new TreeMap<>();
    for (String name : System.getProperties().stringPropertyNames()) {
      if (name.startsWith("CV_")) props.put(name, System.getProperty(name));
    }
    StringBuilder out = new StringBuilder();
    for (var e : props.entrySet()) {
      out.append("prop ").append(e.getKey()).append('=').append(escape(e.getValue())).append('\n');
    }
    for (String a : args) out.append("arg ").append(escape(a)).append('\n');
    System.out.print(out);
    System.out.flush();
  }
}
