#!/usr/bin/python3
"""What a screen reader gets from a running program, read through AT-SPI.

  accessible_tree.py tree PID
      prints the accessibility tree of the application with process id PID
      as one JSON object: every node with its role, name, description,
      states, object attributes, value (where it has one) and text (for the
      nodes that carry text themselves).
  accessible_tree.py press PID NAME
      does what a screen reader's "activate" does to the first push button
      named NAME (its first action); exits 1 when there is none.

Needs the accessibility bus of the session (DBUS_SESSION_BUS_ADDRESS with an
at-spi bus launcher on it) and Debian's python3-gi with gir1.2-atspi-2.0.
Exits 1 with a message when the application is not on the bus.
"""
import json
import sys
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, GLib  # noqa: E402

# The tree of a page is a few hundred nodes; this bounds a runaway one.
MAX_NODES = 5000


def application(pid, limit=20.0):
    deadline = time.monotonic() + limit
    while True:
        desktop = Atspi.get_desktop(0)
        for i in range(desktop.get_child_count()):
            app = desktop.get_child_at_index(i)
            try:
                if app is not None and app.get_process_id() == pid:
                    return app
            except GLib.Error:
                continue
        if time.monotonic() > deadline:
            return None
        time.sleep(0.2)


def states(node):
    found = node.get_state_set()
    return sorted(Atspi.StateType(s).value_nick for s in found.get_states())


def attributes(node):
    try:
        return dict(node.get_attributes() or {})
    except GLib.Error:
        return {}


def describe(node):
    item = {
        "role": node.get_role_name(),
        "name": node.get_name() or "",
        "description": node.get_description() or "",
        "states": states(node),
        "attributes": attributes(node),
    }
    interfaces = set(node.get_interfaces())
    if "Value" in interfaces:
        item["value"] = {
            "current": Atspi.Value.get_current_value(node),
            "minimum": Atspi.Value.get_minimum_value(node),
            "maximum": Atspi.Value.get_maximum_value(node),
            "text": Atspi.Value.get_text(node) or "",
        }
    if "Text" in interfaces:
        count = Atspi.Text.get_character_count(node)
        item["text"] = Atspi.Text.get_text(node, 0, min(count, 2000)).replace("\ufffc", "")
    return item


def tree(node, budget):
    if budget[0] <= 0:
        return None
    budget[0] -= 1
    try:
        item = describe(node)
        count = node.get_child_count()
    except GLib.Error as error:
        return {"role": "unreadable", "error": str(error)}
    children = []
    for i in range(count):
        try:
            child = node.get_child_at_index(i)
        except GLib.Error:
            continue
        if child is not None:
            described = tree(child, budget)
            if described is not None:
                children.append(described)
    item["children"] = children
    return item


def press(app, name):
    budget = [MAX_NODES]
    todo = [app]
    while todo and budget[0] > 0:
        node = todo.pop()
        budget[0] -= 1
        try:
            if node.get_role_name() == "push button" and node.get_name() == name:
                return Atspi.Action.do_action(node, 0)
            todo.extend(reversed([node.get_child_at_index(i) for i in range(node.get_child_count())]))
        except GLib.Error:
            continue
    return False


def main():
    if len(sys.argv) < 3 or sys.argv[1] not in ("tree", "press"):
        print(__doc__, file=sys.stderr)
        return 2
    Atspi.init()
    pid = int(sys.argv[2])
    app = application(pid)
    if app is None:
        print(f"no application with process id {pid} on the accessibility bus", file=sys.stderr)
        return 1
    if sys.argv[1] == "press":
        if not press(app, sys.argv[3]):
            print(f"no push button named {sys.argv[3]}", file=sys.stderr)
            return 1
        print("pressed")
        return 0
    print(json.dumps(tree(app, [MAX_NODES]), ensure_ascii=False))
    return 0


if __name__ == "__main__":
    sys.exit(main())
