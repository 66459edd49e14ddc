import "@fortawesome/fontawesome-svg-core/styles.css";
import "./style.css";
import { startPage } from "./startup";

void startPage();
