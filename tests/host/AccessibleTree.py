# Prints what a screen reader is told of the applications on the session's
# accessibility bus: one line per object, "role|name", indented by depth.
import gi

gi.require_version('Atspi', '2.0')
from gi.repository import Atspi

MAX_OBJECTS = 20000
lines = []


def walk(node, depth):
    if depth > 80 or len(lines) >= MAX_OBJECTS:
        return
    try:
        lines.append('%s%s|%s' % (' ' * depth, node.get_role_name(), node.get_name() or ''))
        count = node.get_child_count()
    except Exception:
        return
    for i in range(count):
        try:
            child = node.get_child_at_index(i)
        except Exception:
            continue
        if child is not None:
            walk(child, depth + 1)


desktop = Atspi.get_desktop(0)
for i in range(desktop.get_child_count()):
    application = desktop.get_child_at_index(i)
    if application is not None:
        walk(application, 0)
print('\n'.join(lines))
