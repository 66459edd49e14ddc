// The page registers exactly the icons its templates draw, and draws them as the icon library's
// own component does.
import { library } from "@fortawesome/fontawesome-svg-core";
import { fas } from "@fortawesome/free-solid-svg-icons";
import { FontAwesomeIcon } from "@fortawesome/vue-fontawesome";
import { mount } from "@vue/test-utils";
import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import ts from "typescript";
import { describe, expect, it, vi } from "vitest";
import { parse } from "vue/compiler-sfc";
import { PAGE_ICONS, PageIcon, pageIcon } from "../src/icons";

const SOURCES = join(__dirname, "../src");
const ICON_TAGS = new Set(["font-awesome-icon", "FontAwesomeIcon"]);

interface TemplateNode {
  type: number;
  tag?: string;
  props?: { type: number; name: string; value?: { content: string }; arg?: { content: string }; exp?: { content: string } }[];
  children?: TemplateNode[];
}

interface IconUse {
  where: string;
  names: string[];
}

function walk(node: ts.Node, visit: (node: ts.Node) => void): void {
  visit(node);
  node.forEachChild((child) => walk(child, visit));
}

const parseTs = (code: string) => ts.createSourceFile("part.ts", code, ts.ScriptTarget.Latest, true);

function stringsIn(node: ts.Node): string[] {
  const found: string[] = [];
  walk(node, (n) => {
    if (ts.isStringLiteral(n)) found.push(n.text);
  });
  return found;
}

// The names a bound icon expression can give: its own texts; else the texts of the script's
// functions it calls; else, when it reads an `icon` member, every `icon` text of the script.
function boundNames(expression: string, script: ts.SourceFile): string[] {
  const bound = parseTs(`(${expression})`);
  const literal = stringsIn(bound);
  if (literal.length > 0) return literal;
  const called = new Set<string>();
  let readsIcon = false;
  walk(bound, (n) => {
    if (ts.isCallExpression(n) && ts.isIdentifier(n.expression)) called.add(n.expression.text);
    if (ts.isPropertyAccessExpression(n) && n.name.text === "icon") readsIcon = true;
  });
  const fromFunctions: string[] = [];
  walk(script, (n) => {
    if (ts.isFunctionDeclaration(n) && n.name && called.has(n.name.text) && n.body) {
      fromFunctions.push(...stringsIn(n.body));
      if (n.body.getText().includes(".icon")) readsIcon = true;
    }
  });
  if (fromFunctions.length > 0) return fromFunctions;
  if (!readsIcon) return [];
  const members: string[] = [];
  walk(script, (n) => {
    if (ts.isPropertyAssignment(n) && n.name.getText() === "icon" && ts.isStringLiteral(n.initializer)) {
      members.push(n.initializer.text);
    }
  });
  return members;
}

function iconUses(): IconUse[] {
  const uses: IconUse[] = [];
  const files = readdirSync(SOURCES, { recursive: true, encoding: "utf8" }).filter((name) => name.endsWith(".vue"));
  for (const file of files) {
    const { descriptor } = parse(readFileSync(join(SOURCES, file), "utf8"), { filename: file });
    const script = parseTs(`${descriptor.script?.content ?? ""}\n${descriptor.scriptSetup?.content ?? ""}`);
    const visit = (node: TemplateNode) => {
      if (node.tag && ICON_TAGS.has(node.tag)) {
        for (const prop of node.props ?? []) {
          if (prop.name === "icon" && prop.value) uses.push({ where: `${file}: icon="${prop.value.content}"`, names: [prop.value.content] });
          if (prop.name === "bind" && prop.arg?.content === "icon" && prop.exp) {
            uses.push({ where: `${file}: :icon="${prop.exp.content}"`, names: boundNames(prop.exp.content, script) });
          }
        }
      }
      node.children?.forEach(visit);
    };
    if (descriptor.template) visit(descriptor.template.ast as unknown as TemplateNode);
  }
  return uses;
}

describe("page icons", () => {
  const uses = iconUses();
  const drawn = [...new Set(uses.flatMap((use) => use.names))].sort();

  it("finds the icons of every template, static and bound", () => {
    expect(uses.length).toBeGreaterThan(40);
    expect(uses.filter((use) => use.names.length === 0).map((use) => use.where)).toEqual([]);
    // A bound expression, a function of the script, a table of `icon` members.
    expect(drawn).toEqual(expect.arrayContaining(["pause", "play", "sun", "moon", "circle-check", "film"]));
  });

  it.each(drawn)("registers %s as the same solid icon", (name) => {
    const registered = pageIcon(name);
    expect(registered, `${name} is drawn by a template but not registered`).toBeDefined();
    expect(registered).toEqual(Object.values(fas).find((icon) => icon.iconName === name));
  });

  it("registers no icon that no template draws", () => {
    expect(PAGE_ICONS.map((icon) => icon.iconName).sort()).toEqual(drawn);
  });

  const looks: [string, Record<string, unknown>, Record<string, unknown>][] = [
    ["plain", {}, {}],
    ["spinning", { spin: true }, {}],
    ["not spinning", { spin: false }, {}],
    ["with classes of its own", {}, { class: "text-[0.6rem] pulse-slow" }],
  ];
  it.each(looks)("draws every icon %s as the library's component does", (_look, props, attrs) => {
    library.add(...PAGE_ICONS);
    for (const icon of PAGE_ICONS) {
      const ours = mount(PageIcon, { props: { icon: icon.iconName, ...props }, attrs });
      const theirs = mount(FontAwesomeIcon, { props: { icon: icon.iconName, ...props }, attrs });
      expect(ours.html(), icon.iconName).toBe(theirs.html());
    }
  });

  it("draws nothing for an icon that is not registered, and says which", () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const drawnUnknown = mount(PageIcon, { props: { icon: "address-book" } });
    expect(drawnUnknown.find("svg").exists()).toBe(false);
    expect(error).toHaveBeenCalledWith("Icon not registered: address-book");
  });
});
