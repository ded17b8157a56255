#!/usr/bin/python3
"""Reference reading of a YAML file for the reader's interop test.

Loads one file with ruamel.yaml's safe loader (YAML 1.2, merge keys applied,
repeated keys and multi-document streams rejected) and prints the canonical
JSON of the tree that the test compares with vesk's own reading:

  null, true/false, {"int":"5"}, {"float":"%.17g"}, {"str":"..."},
  {"seq":[...]}, {"map":[[key,value],...]} sorted by the key's JSON text,
  {"tag":["!t",value]} for custom tags, and {"other":"<type>"} for values
  that the core schema has no kind for (dates, bytes).

Usage: oracle.py FILE | oracle.py --text YAML
Exit status 0 with the JSON on stdout, or 1 with "error: <kind>" when the
loader rejects the document.
"""
import json
import sys

from ruamel.yaml import YAML
from ruamel.yaml.constructor import SafeConstructor
from ruamel.yaml.nodes import MappingNode, ScalarNode, SequenceNode


class Tagged:
    def __init__(self, tag, value):
        self.tag = tag
        self.value = value


def construct_tagged(constructor, _suffix, node):
    """Reads a node with a custom tag as the untagged node would read."""
    if isinstance(node, ScalarNode):
        if node.style is None:
            tag = constructor.loader.resolver.resolve(ScalarNode, node.value, (True, False))
        else:
            tag = "tag:yaml.org,2002:str"
        plain = ScalarNode(tag, node.value, node.start_mark, node.end_mark, style=node.style)
    elif isinstance(node, SequenceNode):
        plain = SequenceNode("tag:yaml.org,2002:seq", node.value, node.start_mark, node.end_mark)
    else:
        plain = MappingNode("tag:yaml.org,2002:map", node.value, node.start_mark, node.end_mark)
    return Tagged(str(node.tag), constructor.construct_object(plain, deep=True))


SafeConstructor.add_multi_constructor("!", construct_tagged)
SafeConstructor.add_multi_constructor("tag:", construct_tagged)


def dump(obj):
    return json.dumps(obj, ensure_ascii=True, separators=(",", ":"))


def canon(x):
    if x is None:
        return None
    if isinstance(x, bool):
        return x
    if isinstance(x, int):
        return {"int": str(x)}
    if isinstance(x, float):
        return {"float": "%.17g" % x}
    if isinstance(x, str):
        return {"str": x}
    if isinstance(x, Tagged):
        return {"tag": [x.tag, canon(x.value)]}
    if isinstance(x, list):
        return {"seq": [canon(e) for e in x]}
    if isinstance(x, dict):
        pairs = [[canon(k), canon(v)] for k, v in x.items()]
        pairs.sort(key=lambda p: dump(p[0]))
        return {"map": pairs}
    return {"other": type(x).__name__}


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--text":
        text = sys.argv[2]
    elif len(sys.argv) == 2:
        with open(sys.argv[1], encoding="utf-8") as f:
            text = f.read()
    else:
        print(__doc__, file=sys.stderr)
        return 2
    try:
        data = YAML(typ="safe", pure=True).load(text)
    except Exception as e:  # any rejection counts; the kind is for the log
        print("error: " + type(e).__name__)
        return 1
    print(dump(canon(data)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
