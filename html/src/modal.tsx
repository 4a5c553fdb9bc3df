// A centred box over a dimmed page; the file chooser lives in it.
import { Component, type ComponentChildren } from 'preact';

interface ModalProps {
  show: boolean;
  children?: ComponentChildren;
}

export class Modal extends Component<ModalProps> {
  render({ show, children }: ModalProps) {
    if (!show) return null;
    return (
      <div class="modal">
        <div class="modal-background" />
        <div class="modal-content">
          <div class="box">{children}</div>
        </div>
      </div>
    );
  }
}
