"""inspect --json against inspect: for each module the JSON document parses, and
written out again in the text report's words it gives the text report line for
line, so that both carry the same facts.

usage: inspect_json_test.py GAUGE_HOST DIST_DIR GAUGE...
"""
import json
import subprocess
import sys


def binding(value):
    if value["token"] == 0:
        return "module state %g" % value["module_state"]
    return "token 0x%X" % value["token"]


def axis(value):
    if value is None:
        return "unused"
    via = " via callback" if value["callback"] else ""
    return "%s x %g%s" % (binding(value["binding"]), value["scale"], via)


def element_lines(element):
    indent = " " * (2 * element["depth"] + 2)
    bitmap = "no bitmap" if element["bitmap"] is None else "bitmap 0x%X" % element["bitmap"]
    x, y = element["position"]
    lines = ["%s%s, %s, at (%d, %d), flags 0x%X" % (indent, element["kind"], bitmap, x, y, element["flags"])]
    kind = element["kind"]
    if kind == "string":
        lines.append("%s  %dx%d, font \"%s\" weight %u, colours fg 0x%06X bg 0x%06X, max %u characters%s" % (
            indent, element["width"], element["height"], element["font"], element["font_weight"],
            element["foreground"], element["background"], element["max_length"],
            ", callback" if element["callback"] else ""))
        for variable in element["variables"]:
            lines.append("%s  variable %d: %s" % (indent, variable["index"], binding(variable["binding"])))
    elif kind == "sprite":
        lines.append("%s  turns about (%d, %d), reduced %g x %g" % (
            indent, *element["turns_about"], *element["reduced"]))
    elif kind == "icon":
        lines.append("%s  %u images, state: %s" % (indent, element["images"], binding(element["state"])))
    axes = {"slider": ["x", "y"], "sprite": ["x", "y", "rotation"]}.get(kind, [])
    lines += ["%s  %s: %s" % (indent, name, axis(element[name])) for name in axes]
    lines += ["%s  on failure %u: action %u" % (indent, failure["key"], failure["action"])
              for failure in element["failures"]]
    return lines


def resource_lines(resource):
    if "bitmap" in resource:
        bitmap = resource["bitmap"]
        head = "  bitmap 0x%X, language 0x%04X: " % (resource["id"], resource["language"])
        if "unreadable" in bitmap:
            return [head + "unreadable (%s)" % bitmap["unreadable"]]
        return [head + "%d x %d, %u bpp, %d pixels per metre, %u colours used" % (
            bitmap["width"], bitmap["height"], bitmap["bits_per_pixel"], bitmap["pixels_per_metre"],
            bitmap["colours_used"])]
    if "version" in resource:
        version = resource["version"]
        lines = ["  version %u, language 0x%04X" % (resource["id"], resource["language"])]
        if "unreadable" in version:
            return lines + ["    unreadable (%s)" % version["unreadable"]]
        lines.append("    file version %s, product version %s" % (version["file_version"], version["product_version"]))
        lines += ["    %s \"%s\" (%s)" % (s["key"], s["value"], s["table"]) for s in version["strings"]]
        return lines
    return ["  type %u id 0x%X, language 0x%04X, %u bytes" % (
        resource["type"], resource["id"], resource["language"], resource["size"])]


def text_from_json(document):
    gauge, module = document["gauge"], document["module"]
    lines = [document["file"],
             "gauge \"%s\": header version %u, nominal width %u" % (
                 gauge["name"], gauge["header_version"], gauge["nominal_width"]),
             "module: exports %s, mapped at 0x%X (preferred 0x%X)" % (
                 module["exports"], module["mapped_at"], module["preferred_base"])]
    lines += ["  imports %s!%s" % (i["dll"], i["function"]) for i in module["imports"]]
    lines.append("elements, in drawing order:")
    for element in document["elements"]:
        lines += element_lines(element)
    lines.append("mouse areas, in gauge pixels, counted from 0:")
    for index, area in enumerate(document["mouse_areas"]):
        lines.append("  area %d: (%d, %d) %d x %d: %s, cursor %d%s" % (
            index, area["x"], area["y"], area["width"], area["height"], area["events"], area["cursor"], ", callback" if area["callback"] else ", no callback"))
    lines.append("resources:")
    for resource in document["resources"]:
        lines += resource_lines(resource)
    return "\n".join(lines) + "\n"


def start_inspect(gauge_host, path, *options):
    return subprocess.Popen([gauge_host, "inspect", *options, path], stdout=subprocess.PIPE, stderr=subprocess.PIPE)


def finish(process):
    """The report a started inspect printed, or None when it failed (said why)."""
    out, err = process.communicate()
    if process.returncode != 0:
        print("FAILED: %s exited %d: %s" % (" ".join(process.args[1:]), process.returncode,
                                            err.decode(errors="replace").strip()))
        return None
    return out


def disagreement(gauge, text, document):
    """What is wrong with the JSON document beside the text report, or None."""
    rebuilt = text_from_json(document)
    if rebuilt != text:
        for want, got in zip(text.splitlines(), rebuilt.splitlines()):
            if want != got:
                return "%s: the JSON document and the text report disagree\n  text: %s\n  json: %s" % (
                    gauge, want, got)
        return "%s: the JSON document and the text report differ in length: %d and %d lines" % (
            gauge, len(text.splitlines()), len(rebuilt.splitlines()))
    if not document["elements"] or not document["mouse_areas"]:
        return "%s: the document lists no elements or no mouse areas" % gauge
    return None


def main():
    gauge_host, dist, gauges = sys.argv[1], sys.argv[2], sys.argv[3:]
    # Every host starts at once: each pays the emulator's start-up, and they don't
    # wait on each other.
    started = {gauge: (start_inspect(gauge_host, "%s/%s.gau" % (dist, gauge)),
                       start_inspect(gauge_host, "%s/%s.gau" % (dist, gauge), "--json"))
               for gauge in gauges}
    failures = 0
    for gauge, (text_run, json_run) in started.items():
        text, raw = finish(text_run), finish(json_run)
        if text is None or raw is None:
            failures += 1
            continue
        document = json.loads(raw.decode("ascii"))  # the writer escapes everything beyond ASCII
        problem = disagreement(gauge, text.decode(errors="replace"), document)
        if problem:
            failures += 1
            print("FAILED: " + problem)
    print("%d modules, %d failed" % (len(gauges), failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
